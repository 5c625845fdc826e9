/*
 * Exposes TrackingSequenceComparisonAlgorithm::Statistics<T> for double and for Eigen::Vector2d as
 * two Python classes with identical members. bindStatisticsClass creates each type object and its
 * dedented docstring, then hands it to bindTrackingSequenceStats. That function adds a
 * keyword-only constructor, the six read-write fields, and methods that forward to the Statistics
 * type's own +, -, <, absVal and toString.
 */
#include "classes/VisionClassRegistration.h"

#include <kestrava/algorithms/tracking/TrackingSequenceComparisonAlgorithm.h>
#include <kestrava/bindings/Dedent.h>

#include <kestrava/bindings/EigenArguments.h>

namespace py = pybind11;

namespace Kestrava {
namespace VisionPython {

namespace {

/// The members of one statistics class. The operators are plain methods (not
/// marked as operators), so an operand of another type raises TypeError
/// instead of being offered to the other operand.
template <typename Class, typename T>
void bindTrackingSequenceStats(Class& cls, const T& zero)
{
	using S = TrackingSequenceComparisonAlgorithm::Statistics<T>;
	// Every omitted keyword takes the zero passed in for its type, 0.0 or a zero 2-vector. So
	// TrackingSequenceStatisticsFloat(mean=1.5) has its other five fields at 0.
	cls.def(py::init([](const T& mean, const T& rmse, const T& median, const T& std, const T& min, const T& max) {
				S s;
				s.mean = mean;
				s.rmse = rmse;
				s.median = median;
				s.std = std;
				s.min = min;
				s.max = max;
				return s;
			}),
			py::kw_only(), py::arg("mean") = zero, py::arg("rmse") = zero, py::arg("median") = zero,
			py::arg("std") = zero, py::arg("min") = zero, py::arg("max") = zero)
		.def_readwrite("mean", &S::mean)
		.def_readwrite("rmse", &S::rmse)
		.def_readwrite("median", &S::median)
		.def_readwrite("std", &S::std)
		.def_readwrite("min", &S::min)
		.def_readwrite("max", &S::max)
		.def("__add__", [](const S& a, const S& b) { return a + b; })
		.def("__sub__", [](const S& a, const S& b) { return a - b; })
		.def("__lt__", [](const S& a, const S& b) { return a < b; })
		.def("__abs__", [](const S& s) { return s.absVal(); })
		.def("abs_values", [](const S& s) { return s.absVal(); })
		.def("to_string", [](const S& s) { return s.toString(); })
		.def("__str__", [](const S& s) { return s.toString(); });
}

// T selects the Statistics instantiation, and zero becomes the default of every constructor
// keyword.
template <typename T>
void bindStatisticsClass(py::module_& m, const char* name, const char* text, const T& zero)
{
	py::class_<TrackingSequenceComparisonAlgorithm::Statistics<T>> cls(m, name);
	cls.attr("__doc__") = PySDKDevTools::dedent(text, true);
	bindTrackingSequenceStats(cls, zero);
}

}    // namespace

void bindTrackingSequenceStatistics(py::module_& m)
{
	bindStatisticsClass<double>(m, "TrackingSequenceStatisticsFloat",
								"Basic tracking sequence comparison statistic measures.", 0.0);
	bindStatisticsClass<Eigen::Vector2d>(m, "TrackingSequenceStatisticsArray2",
										 "Rotation and translation tracking sequence comparison statistic measures.",
										 Eigen::Vector2d::Zero());
}

}    // namespace VisionPython
}    // namespace Kestrava
