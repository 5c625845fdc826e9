#pragma once
// The exceptions the bindings throw for host failures and refused values.
// Their constructors are defined in the framework library
// (libkestrava_framework.so) so that one type identity crosses every
// extension module; the base package translates them
// into kestrava.AlgorithmExecutionError, kestrava.IOError,
// kestrava.IncompatibleError and kestrava.IntegerRangeError.

#include <stdexcept>

namespace Kestrava {
namespace PySDKDevTools {

/// A host algorithm failed or produced no usable output.
class AlgorithmExecutionError : public std::runtime_error
{
public:
	explicit AlgorithmExecutionError(const char* message);
	~AlgorithmExecutionError() override;
};

/// A file cannot be read or written, or is of an unsupported kind.
class IOError : public std::runtime_error
{
public:
	explicit IOError(const char* message);
	~IOError() override;
};

/// Settings the host cannot run (for example an unavailable model type).
class IncompatibleError : public std::runtime_error
{
public:
	explicit IncompatibleError(const char* message);
	~IncompatibleError() override;
};

/// An integer argument outside the range of the field it is for. In Python
/// both a TypeError (the binding layer refuses the argument) and an
/// OverflowError.
class IntegerRangeError : public std::runtime_error
{
public:
	explicit IntegerRangeError(const char* message);
	~IntegerRangeError() override;
};

}    // namespace PySDKDevTools
}    // namespace Kestrava
