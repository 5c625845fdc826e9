// The one rule by which an algorithm turns what its run throws into a status
// and a reason, and the run template's message that carries the reason.

#include "module/RunTemplates.h"

#include <kestrava/algorithms/Algorithm.h>
#include <kestrava/core/Exceptions.h>
#include <kestrava/core/Log.h>

#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

using namespace Kestrava;
using namespace Kestrava::VisionPython;

namespace {

/// An algorithm whose run is the body it is given.
class Throwing : public Algorithm
{
public:
	std::function<void()> body;
	// The body's exception is what runGuarded turns into this object's status and failure reason;
	// the tests replace body between compute() calls on one object to check that nothing carries
	// over from an earlier run.
	void compute() override { runGuarded("testing", body); }
	// The single warning the failure rule logs is expected under this category, not a default one.
	const char* logCategory() const override { return "Test.Failures"; }
};

/// An algorithm whose run ends with fail() or a plain status.
class Failing : public Algorithm
{
public:
	// Starts as Success; the run calls fail() with it only when reason is non-empty, and otherwise
	// ends with it as a plain status.
	int status_ = Success;
	std::string reason;
	void compute() override
	{
		runGuarded("testing", [this] {
			if (!reason.empty())
				fail(status_, reason);
			return status_;
		});
	}
};

// Runs the algorithm through the run template and returns the message of the
// AlgorithmExecutionError it raises, or an empty string when none is raised; any other exception
// type propagates to the test.
std::string runMessage(Algorithm& algorithm)
{
	try
	{
		runAlgorithm(algorithm);
	}
	catch (const PySDKDevTools::AlgorithmExecutionError& e)
	{
		return e.what();
	}
	return "";
}

// One thrown value with the status and reason the rule must give it; the reason is empty where
// nothing can be taken from the thrown value, as for a thrown int.
struct Case
{
	const char* name;
	std::function<void()> body;
	int status;
	std::string reason;
};

// Lets gtest print a parameter by its name rather than as raw bytes.
void PrintTo(const Case& c, std::ostream* out)
{
	*out << c.name;
}

class FailureRule : public ::testing::TestWithParam<Case>
{
};

}    // namespace

TEST_P(FailureRule, GivesTheStatusAndKeepsTheReason)
{
	const Case& c = GetParam();
	Throwing algorithm;
	algorithm.body = c.body;
	std::vector<std::pair<int, std::string>> logged;
	// The sink is removed straight after compute(), so only that run's log entries are counted and
	// the later run in runMessage adds none.
	Log::setConsoleOutput(false);
	const int sink = Log::addSink([&logged](int level, const std::string& category, const std::string&) {
		logged.emplace_back(level, category);
	});
	algorithm.compute();
	Log::removeSink(sink);
	Log::setConsoleOutput(true);
	// one warning, under the algorithm's own category
	EXPECT_EQ(logged, (std::vector<std::pair<int, std::string>>{{Log::Warning, "Test.Failures"}}));
	EXPECT_EQ(algorithm.status(), c.status);
	EXPECT_EQ(algorithm.failureReason(), c.reason);
	// The status is followed by ": reason" only when there is a reason; for example, the
	// range_error case expects "Algorithm returned with error status: 2: the cells are too small",
	// since InvalidInput prints as 2.
	const std::string expected = "Algorithm returned with error status: " + std::to_string(c.status) +
								 (c.reason.empty() ? "" : ": " + c.reason);
	EXPECT_EQ(runMessage(algorithm), expected);
}

// invalid_argument and range_error map to InvalidInput, the other standard exceptions map to
// Error, bad_alloc gets a fixed reason, and a non-standard throw keeps none.
INSTANTIATE_TEST_SUITE_P(
	Exceptions, FailureRule,
	::testing::Values(
		Case{"InvalidArgument", [] { throw std::invalid_argument("the level must be between 1 and 12, not 16"); },
			 Algorithm::InvalidInput, "the level must be between 1 and 12, not 16"},
		Case{"RangeError", [] { throw std::range_error("the cells are too small"); }, Algorithm::InvalidInput,
			 "the cells are too small"},
		Case{"RuntimeError", [] { throw std::runtime_error("the solver diverged"); }, Algorithm::Error,
			 "the solver diverged"},
		// a logic error that is no refusal of the input is a failure
		Case{"OutOfRange", [] { throw std::out_of_range("index 7"); }, Algorithm::Error, "index 7"},
		Case{"BadAlloc", [] { throw std::bad_alloc(); }, Algorithm::Error, "out of memory"},
		Case{"NoStandardException", [] { throw 42; }, Algorithm::Error, ""}),
	[](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// IncompatibleError leaves compute() as it is, but the status and reason are set before it does.
TEST(FailureRule, PassesIncompatibleSettingsOn)
{
	Throwing algorithm;
	algorithm.body = [] { throw PySDKDevTools::IncompatibleError("no engine for this model"); };
	EXPECT_THROW(algorithm.compute(), PySDKDevTools::IncompatibleError);
	EXPECT_EQ(algorithm.status(), Algorithm::Incompatible);
	EXPECT_EQ(algorithm.failureReason(), "no engine for this model");
}

// An IOError gives an Error status with the file flag set, and the run template then raises an
// IOError carrying the same text instead of the generic error.
TEST(FailureRule, AFileFailureIsAStatusThatTheRunTemplateRaisesAsAFileError)
{
	Throwing algorithm;
	algorithm.body = [] { throw PySDKDevTools::IOError("Cannot write 'x.svg': Is a directory"); };
	algorithm.compute();
	EXPECT_EQ(algorithm.status(), Algorithm::Error);
	EXPECT_TRUE(algorithm.failedOnFile());
	EXPECT_EQ(algorithm.failureReason(), "Cannot write 'x.svg': Is a directory");
	try
	{
		runAlgorithm(algorithm);
		ADD_FAILURE() << "no IOError";
	}
	catch (const PySDKDevTools::IOError& e)
	{
		EXPECT_STREQ(e.what(), "Cannot write 'x.svg': Is a directory");
	}
	// a later failure of another kind is no file failure
	algorithm.body = [] { throw std::runtime_error("diverged"); };
	// A run that fails on something other than a file clears the flag set by the earlier run.
	algorithm.compute();
	EXPECT_FALSE(algorithm.failedOnFile());
}

TEST(FailureRule, ASuccessOrAPlainStatusForgetsAnEarlierReason)
{
	Throwing algorithm;
	algorithm.body = [] { throw std::invalid_argument("bad setting"); };
	algorithm.compute();
	ASSERT_EQ(algorithm.failureReason(), "bad setting");
	algorithm.body = [] {};
	algorithm.compute();
	EXPECT_EQ(algorithm.status(), Algorithm::Success);
	EXPECT_EQ(algorithm.failureReason(), "");

	Failing failing;
	failing.status_ = Algorithm::InvalidInput;
	failing.reason = "no points";
	failing.compute();
	EXPECT_EQ(failing.status(), Algorithm::InvalidInput);
	EXPECT_EQ(runMessage(failing), "Algorithm returned with error status: 2: no points");
	// the same status again, now without a reason: the old one is not reused
	failing.reason.clear();
	// The same status as before with no reason: the message stops after the number.
	failing.compute();
	EXPECT_EQ(failing.status(), Algorithm::InvalidInput);
	EXPECT_EQ(runMessage(failing), "Algorithm returned with error status: 2");
}
