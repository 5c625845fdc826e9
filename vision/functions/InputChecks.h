#pragma once
// Input checks shared by the module-level functions.

#include <pybind11/pybind11.h>

#include <string>

namespace Kestrava {
namespace VisionPython {

/// Raises ValueError with the algorithm's own reason (its inputError()) when
/// its inputs or settings are unusable, before anything is computed or changed.
template <typename A>
void refuseUnusableInput(const A& algorithm)
{
	const std::string error = algorithm.inputError();
	if (!error.empty())
		throw pybind11::value_error(error);
}

}    // namespace VisionPython
}    // namespace Kestrava
