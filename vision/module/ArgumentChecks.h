#pragma once
// Checks of numeric arguments that the argument conversion lets through: a
// NaN converts to any float parameter and would reach the host unnoticed.

#include <pybind11/pybind11.h>

#include <Eigen/Core>

#include <cmath>
#include <string>

namespace Kestrava {
namespace VisionPython {

/// Raises ValueError "<name> must not be NaN" for a NaN.
inline void refuseNaN(const char* name, double value)
{
	if (std::isnan(value))
		throw pybind11::value_error(std::string(name) + " must not be NaN");
}

/// Raises ValueError "<name> must not contain NaN" for a matrix holding a NaN.
template <typename Derived>
void refuseNaN(const char* name, const Eigen::DenseBase<Derived>& value)
{
	if (value.hasNaN())
		throw pybind11::value_error(std::string(name) + " must not contain NaN");
}

}    // namespace VisionPython
}    // namespace Kestrava
