#pragma once
// Running host algorithms and taking their outputs.
//
// Status rule: 0 and -1 are success; any other status raises
// AlgorithmExecutionError "Algorithm returned with error status: <status>",
// followed by ": <reason>" when the algorithm recorded why it failed (what
// it also logged), so that the message says why and still starts the same.
// A run that failed on a file raises IOError with the file's own message.
// Outputs stay in unique ownership until the caller hands them to Python, so
// a check that fails after extraction destroys them instead of leaking them.
//
// compute() runs with the interpreter lock released (InterpreterLock.h): an
// algorithm run by these templates must not touch Python objects.

#include <kestrava/algorithms/Algorithm.h>
#include <kestrava/core/Exceptions.h>
#include <kestrava/bindings/InterpreterLock.h>

#include <memory>
#include <string>
#include <vector>

namespace Kestrava {
namespace VisionPython {

/// Runs `algorithm` once and applies the status rule. The status is read
/// anew for every test.
template <typename T>
void runAlgorithm(T& algorithm)
{
	withoutInterpreterLock([&algorithm] { algorithm.compute(); });
	if (algorithm.status() == 0)
		return;
	if (algorithm.status() == -1)
		return;
	if (algorithm.failedOnFile())
		throw PySDKDevTools::IOError(algorithm.failureReason().c_str());
	std::string message = "Algorithm returned with error status: " + std::to_string(algorithm.status());
	if (!algorithm.failureReason().empty())
		message += ": " + algorithm.failureReason();
	throw PySDKDevTools::AlgorithmExecutionError(message.c_str());
}

/// Runs `algorithm` and takes its first output of type T (subclasses
/// included, any kind); every other output is destroyed. Raises
/// AlgorithmExecutionError when no output is a T.
template <typename A, typename T>
std::unique_ptr<T> extractReleaseFirstFromAlg(A& algorithm)
{
	runAlgorithm<A>(algorithm);
	OwningDataList outputs = algorithm.takeOutput();
	std::unique_ptr<T> first = outputs.extractFirst<T>(Data::Any);
	if (!first)
		throw PySDKDevTools::AlgorithmExecutionError("Algorithm output could not be extracted");
	return first;
}

/// Runs `algorithm` and appends all its outputs of type T to `out`, in
/// output order; every other output is destroyed. Raises
/// AlgorithmExecutionError when `out` is still empty afterwards.
template <typename A, typename T>
void extractReleaseFromAlg(A& algorithm, std::vector<std::unique_ptr<T>>& out)
{
	runAlgorithm<A>(algorithm);
	OwningDataList outputs = algorithm.takeOutput();
	for (auto& item : outputs.extractAll<T>(Data::Any))
		out.push_back(std::move(item));
	if (out.empty())
		throw PySDKDevTools::AlgorithmExecutionError("Algorithm output could not be extracted");
}

}    // namespace VisionPython
}    // namespace Kestrava
