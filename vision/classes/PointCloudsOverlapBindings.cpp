// kestrava.vision.PointCloudsOverlap: the pairwise overlap of a set of point
// clouds, kept alive in Python so that its settings can be changed and the
// overlap of any pair queried after a run.

#include "classes/VisionClasses.h"
#include "module/Docstrings.h"

#include <kestrava/algorithms/geometry/PointCloudOverlapAlgorithm.h>
#include <kestrava/bindings/Dedent.h>
#include <kestrava/bindings/InterpreterLock.h>

#include <fmt/format.h>
#include <pybind11/stl.h>

#include <cmath>
#include <memory>
#include <stdexcept>
#include <tuple>
#include <vector>

namespace py = pybind11;

namespace Kestrava {
namespace VisionPython {

namespace {

using OverlapClass = py::class_<PointCloudOverlapAlgorithm, Algorithm>;

const char* const kBidirectionalDoc =
	"If set to False, then the oer lap between point clouds 'i' to 'j', will be the same as 'j' to 'i'.";
const char* const kRMSDoc = "If set to True then root mean square error is also calculate when building the overlap map.";
const char* const kDistanceDoc =
	"Maximum distance in mm for points in different point clouds to be considered the same one.";
const char* const kAngleDoc =
	"Maximum normal angle in degrees for points in different point clouds to be considered the same one.";

const char* const kClassDoc =
	"Computes the pairwise overlap of a set of dense point clouds. Calls on one object from several threads run one "
	"after another; separate objects run in parallel.";

const char* const kInitDoc = R"doc(
	Computes the pairwise overlap of a set of dense point clouds.

	Arguments:
	    clouds: A list of point clouds to compute the overlap for.
	    compute_bidirectional_overlap: {}
	    compute_rms: {}
	    matching_distance_threshold: {}
	    matching_angle_threshold: {}
	)doc";

const char* const kComputeOverlapDoc = R"doc(
	Builds the internal overlap map, also return the overlapping points as point clouds.

	Parameters:
	    export_overlap_point_clouds: if True, return a list of overlap point_clouds.

	Returns:
	    overlap point_clouds.
	)doc";

const char* const kPairOverlapDoc = R"doc(
	Return the overlap between the source and target point clouds. ``compute_overlap`` must be called before this function.

	Parameters:
	    idx_source: index of source point cloud.
	    idx_target: index of target point cloud.

	Returns:
	    - overlap factor in range [0;1].
	    - contains true for each source point cloud point which overlaps with the target point cloud.
	    - RMS error, return -1 if ``compute_rms`` was set to False.
	)doc";

/// A matching threshold as the algorithm can use it: finite and not negative.
/// Refused where it is set (ValueError naming the setting), since a run
/// reports no failure.
double checkedThreshold(const char* setting, double value)
{
	if (!std::isfinite(value) || value < 0.0)
		throw py::value_error(fmt::format("{} must be a finite, non-negative number, not {}", setting, value));
	return value;
}

/// The property setter of a matching threshold: the value is checked, then
/// set under the object's use lock.
auto thresholdSetter(const char* setting, void (PointCloudOverlapAlgorithm::*set)(double))
{
	return [setting, set](PointCloudOverlapAlgorithm& algorithm, double value) {
		const double checked = checkedThreshold(setting, value);
		const UseLock inUse(algorithm);
		(algorithm.*set)(checked);
	};
}

/// The checked host algorithm for the constructor's arguments.
std::unique_ptr<PointCloudOverlapAlgorithm> createOverlap(const std::vector<PointCloud*>& clouds, bool bidirectional,
														  bool withRMS, double distanceThreshold, double angleThreshold)
{
	if (clouds.empty())
		throw py::value_error("Empty list is not supported");
	const DataUseLock inUse(DataRequests().read(clouds));
	DataList inputs;
	for (PointCloud* cloud : clouds)
		inputs.add(cloud);
	// refuses None items (null pointers) as well
	if (!PointCloudOverlapAlgorithm::createCompatible(inputs, nullptr))
		throw py::value_error("Algorithm does not support input data");

	auto algorithm = std::make_unique<PointCloudOverlapAlgorithm>(clouds);
	algorithm->setComputeBidirectionalOverlap(bidirectional);
	algorithm->setComputeRMS(withRMS);
	algorithm->setMatchingDistanceThreshold(checkedThreshold("matching_distance_threshold", distanceThreshold));
	algorithm->setMatchingAngleThreshold(checkedThreshold("matching_angle_threshold", angleThreshold));
	return algorithm;
}

/// The algorithm keeps raw pointers to its clouds, so each cloud's Python
/// object stays alive as long as `self`. Tying the items one by one (rather
/// than the list) keeps them alive whatever later happens to the list.
void keepCloudsAlive(py::handle self, const std::vector<PointCloud*>& clouds)
{
	for (PointCloud* cloud : clouds)
		py::detail::keep_alive_impl(self, py::cast(cloud, py::return_value_policy::reference));
}

/// Runs the algorithm and hands the overlap clouds to Python (the holders own
/// them from here on). The run's status is not a Python error: clouds the
/// algorithm refuses (a world matrix made projective since construction)
/// raise ValueError naming the cloud, once the run has dropped the overlap
/// map of the old clouds; a run that fails otherwise returns no clouds and
/// leaves no overlap map, which pair_overlap then reports.
std::vector<std::shared_ptr<PointCloud>> computeOverlap(PointCloudOverlapAlgorithm& algorithm,
														 bool exportOverlapPointClouds)
{
	const UseLock inUse(algorithm);
	const DataUseLock cloudsInUse(DataRequests().read(algorithm.clouds()));
	const std::string problem = algorithm.inputProblem();
	algorithm.setComputeOverlapMap(true);
	algorithm.setExportOverlapPointClouds(exportOverlapPointClouds);
	withoutInterpreterLock([&algorithm] { algorithm.compute(); });
	if (!problem.empty())
		throw py::value_error(problem);
	OwningDataList outputs = algorithm.takeOutput();
	std::vector<std::shared_ptr<PointCloud>> result;
	for (auto& cloud : outputs.extractAll<PointCloud>(Data::Any))
		result.emplace_back(std::move(cloud));
	return result;
}

std::tuple<double, std::vector<bool>, double> pairOverlap(const PointCloudOverlapAlgorithm& algorithm, int source,
														   int target)
{
	const UseLock inUse(algorithm);
	if (!algorithm.hasOverlapMap())
		throw std::runtime_error(algorithm.status() == 0 || algorithm.status() == -1
									 ? "compute_overlap must be called before pair_overlap"
									 : "compute_overlap must be called before pair_overlap: its last run failed (see the log)");
	std::vector<bool> mask;
	const double overlap = algorithm.overlap(source, target, &mask);
	const double rms = algorithm.rms(source, target);
	return {overlap, std::move(mask), rms};
}

}    // namespace

void bindPointCloudsOverlap(py::module_& m)
{
	// The constructor's defaults are the host's initial settings, read from a
	// temporary algorithm on a two-point cloud (nothing is computed).
	PointCloud dummy({{1, 0, 0}, {-1, 0, 0}}, {{1, 0, 0}, {0, 1, 0}}, {{1, 0, 0}, {-1, 0, 0}}, 0, 0, "");
	auto temporary = std::make_unique<PointCloudOverlapAlgorithm>(std::vector<PointCloud*>{&dummy, &dummy});
	const double defaultAngle = temporary->matchingAngleThreshold();
	const double defaultDistance = temporary->matchingDistanceThreshold();
	const bool defaultRMS = temporary->computeRMS();
	const bool defaultBidirectional = temporary->computeBidirectionalOverlap();

	OverlapClass overlap(m, "PointCloudsOverlap", kClassDoc);

	const std::string initDoc =
		doc(fmt::format(kInitDoc, kBidirectionalDoc, kRMSDoc, kDistanceDoc, kAngleDoc).c_str());
	// A constructor written out (as py::init does internally) because it needs
	// the new Python instance to tie the clouds' lifetime to it.
	overlap.def(
		"__init__",
		[](py::detail::value_and_holder& self, const std::vector<PointCloud*>& clouds, bool bidirectional, bool withRMS,
		   double distanceThreshold, double angleThreshold) {
			auto algorithm = createOverlap(clouds, bidirectional, withRMS, distanceThreshold, angleThreshold);
			keepCloudsAlive(py::handle(reinterpret_cast<PyObject*>(self.inst)), clouds);
			py::detail::initimpl::construct<OverlapClass>(self, std::move(algorithm), false);
		},
		py::detail::is_new_style_constructor(), py::arg("clouds"),
		py::arg("compute_bidirectional_overlap") = defaultBidirectional, py::arg("compute_rms") = defaultRMS,
		py::arg("matching_distance_threshold") = defaultDistance, py::arg("matching_angle_threshold") = defaultAngle,
		initDoc.c_str());

	overlap
		.def_property("compute_bidirectional_overlap",
					  serialised(&PointCloudOverlapAlgorithm::computeBidirectionalOverlap),
					  serialised(&PointCloudOverlapAlgorithm::setComputeBidirectionalOverlap), doc(kBidirectionalDoc).c_str())
		.def_property("compute_rms", serialised(&PointCloudOverlapAlgorithm::computeRMS),
					  serialised(&PointCloudOverlapAlgorithm::setComputeRMS),
					  doc(kRMSDoc).c_str())
		.def_property("matching_distance_threshold",
					  serialised(&PointCloudOverlapAlgorithm::matchingDistanceThreshold),
					  thresholdSetter("matching_distance_threshold", &PointCloudOverlapAlgorithm::setMatchingDistanceThreshold),
					  doc(kDistanceDoc).c_str())
		.def_property("matching_angle_threshold", serialised(&PointCloudOverlapAlgorithm::matchingAngleThreshold),
					  thresholdSetter("matching_angle_threshold", &PointCloudOverlapAlgorithm::setMatchingAngleThreshold),
					  doc(kAngleDoc).c_str());

	const std::string computeDoc = doc(kComputeOverlapDoc);
	overlap.def("compute_overlap", &computeOverlap, py::arg("export_overlap_point_clouds") = false, computeDoc.c_str())
		.def("__call__", &computeOverlap, py::arg("export_overlap_point_clouds") = false, computeDoc.c_str())
		.def("pair_overlap", &pairOverlap, py::arg("idx_source"), py::arg("idx_target"), doc(kPairOverlapDoc).c_str());

	// the temporary algorithm goes before the cloud it points to
	temporary.reset();
}

}    // namespace VisionPython
}    // namespace Kestrava
