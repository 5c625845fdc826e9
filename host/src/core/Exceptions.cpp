#include <kestrava/core/Exceptions.h>

namespace Kestrava {
namespace PySDKDevTools {

// Out of line on purpose: the key functions place one typeinfo per class in
// the framework library, shared by every extension that throws or catches them.
AlgorithmExecutionError::AlgorithmExecutionError(const char* message)
	: std::runtime_error(message)
{
}
AlgorithmExecutionError::~AlgorithmExecutionError() = default;

IOError::IOError(const char* message)
	: std::runtime_error(message)
{
}
IOError::~IOError() = default;

IncompatibleError::IncompatibleError(const char* message)
	: std::runtime_error(message)
{
}
IncompatibleError::~IncompatibleError() = default;

IntegerRangeError::IntegerRangeError(const char* message)
	: std::runtime_error(message)
{
}
IntegerRangeError::~IntegerRangeError() = default;

}    // namespace PySDKDevTools
}    // namespace Kestrava
