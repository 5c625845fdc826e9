// The stereo data types: the stereo calibration component, the stereo pair
// and the stereo image set.

#include "module/Docstrings.h"
#include "module/InputRefusal.h"
#include "module/ReprBindings.h"
#include "module/RunTemplates.h"
#include "stereo/StereoSteps.h"

#include <kestrava/algorithms/stereo/CreateStereoSharedImageSetAlgorithm.h>
#include <kestrava/core/Exceptions.h>
#include <kestrava/bindings/RegisterDataComponent.h>
#include <kestrava/data/SharedImageSet.h>
#include <kestrava/data/StereoCalibrationDataComponent.h>

#include <fmt/format.h>

#include <kestrava/bindings/EigenArguments.h>
#include <pybind11/stl.h>

#include <memory>
#include <vector>

namespace py = pybind11;

namespace Kestrava {
namespace VisionPython {

namespace {
using StereoComponentClass = py::class_<StereoCalibrationDataComponent, DataComponentBase>;
using StereoImageClass = py::class_<StereoImage, std::shared_ptr<StereoImage>>;
// Data is not the first base of a stereo set: multiple_inheritance makes the
// binding layer convert between the two with the right pointer offset.
using StereoSetClass = py::class_<StereoSharedImageSet, Data, std::shared_ptr<StereoSharedImageSet>>;

// Adds a default constructor and a single read/write matrix property for the left-to-right
// transform.
void bindStereoCalibrationMembers(StereoComponentClass& cls)
{
	cls.def(py::init<>());
	// The getter returns the 4x4 matrix by value, so editing the array it returns in Python does
	// not change the component. Assign the property to store a new matrix.
	cls.def_property(
		"left_to_right_registration",
		reading([](const StereoCalibrationDataComponent& c) -> Eigen::Matrix4d { return c.leftToRightRegistration.value(); }),
		changing([](StereoCalibrationDataComponent& c, const Eigen::Matrix4d& value) {
			c.leftToRightRegistration.setValue(value);
		}),
		doc("Transformation matrix from the left to the right camera.").c_str());
}

void bindStereoImageMembers(StereoImageClass& cls)
{
	// The host refuses a missing image (ValueError), here and in the setters,
	// which rebuild the whole pair so that every holder of it sees the change.
	cls.def(py::init([](std::shared_ptr<SharedImage> left, std::shared_ptr<SharedImage> right) {
				// Both images are moved into a new pair held by shared_ptr, which is the holder
				// type of the class.
				return std::make_shared<StereoImage>(std::move(left), std::move(right));
			}),
			py::arg("left"), py::arg("right"));
	// Setting `left` rebuilds the pair from the new left image and the current pair.right().
	// Setting `right` does the same the other way round.
	cls.def_property(
		"left", [](const StereoImage& pair) { return pair.left(); },
		[](StereoImage& pair, std::shared_ptr<SharedImage> value) { pair = StereoImage(std::move(value), pair.right()); },
		doc("Left image.").c_str());
	cls.def_property(
		"right", [](const StereoImage& pair) { return pair.right(); },
		[](StereoImage& pair, std::shared_ptr<SharedImage> value) { pair = StereoImage(pair.left(), std::move(value)); },
		doc("Right image.").c_str());
	// Python repr() goes to the shared repr helper for stereo pairs.
	cls.def("__repr__", [](const StereoImage& pair) { return repr(pair); });
}

// Backs the StereoSharedImageSet(left, right) constructor. Both sets are read-locked together for
// the compatibility check, the construction and the extraction of the result.
std::shared_ptr<StereoSharedImageSet> pairImageSets(SharedImageSet* left, SharedImageSet* right)
{
	// null entries make the check refuse, so no algorithm is built on them
	const DataUseLock inUse(DataRequests().read(left).read(right));
	// Order matters: the left set comes first and the right set second, in both the check and the
	// algorithm's constructor.
	const DataList inputs(std::vector<SharedImageSet*>{left, right});
	requireCompatible<CreateStereoSharedImageSetAlgorithm>(inputs, LogCategory::Stereo, "StereoSharedImageSet");
	CreateStereoSharedImageSetAlgorithm algorithm(left, right);
	return extractReleaseFirstFromAlg<CreateStereoSharedImageSetAlgorithm, StereoSharedImageSet>(algorithm);
}

/// `get` and `__getitem__`: the index is passed on unchanged, so a negative
/// one is out of range.
std::shared_ptr<StereoImage> pairAt(const StereoSharedImageSet& set, int id)
{
	// Declared outside the block so that the read lock is released before a missing pair is
	// reported.
	std::shared_ptr<StereoImage> pair;
	{
		const DataUseLock inUse(DataRequests().read(set));
		// A null result for any id is turned into IndexError below. For example, id -1 becomes
		// IndexError because the id is passed on unchanged.
		pair = set.get(id);
	}
	if (!pair)
		throw py::index_error(fmt::format("Could not retrieve StereoImage of index {}", id));
	return pair;
}

// Adds the constructors, the add overloads, indexing, the left/right/size views, and the name,
// component and world-matrix accessors.
void bindStereoSetMembers(StereoSetClass& cls)
{
	using S = StereoSharedImageSet;
	cls.def(py::init([]() { return std::make_shared<S>(); }));
	// Python's two-argument constructor, StereoSharedImageSet(left, right), lands in
	// pairImageSets.
	cls.def(py::init(&pairImageSets));
	// The set is built on the stack and then copied into the shared holder, so the object handed
	// to Python is that copy.
	cls.def(py::init([](const std::vector<std::shared_ptr<StereoImage>>& pairs) {
		S set;
		set.add(pairs);    // refuses a list holding None (ValueError)
		return std::make_shared<S>(set);
	}));
	// A None pair is refused before the write lock is taken. The pair's images are then added to
	// the set's left and right sets.
	cls.def(
		"add",
		[](S& set, const std::shared_ptr<StereoImage>& pair) {
			if (!pair)
				throw py::value_error("A StereoImage is needed, not None");
			// The write lock waits for every other reader and writer of this set.
			const DataUseLock inUse(DataRequests().write(set));
			set.add(*pair);
		},
		doc("Adds a :class:`~kestrava.vision.stereo.StereoImage` to existing left and right image sets. This does not "
			"copy data.")
			.c_str());
	// pybind11 tries overloads in registration order: a single StereoImage matches the first add,
	// and a list reaches this one.
	cls.def(
		"add",
		[](S& set, const std::vector<std::shared_ptr<StereoImage>>& pairs) {
			const DataUseLock inUse(DataRequests().write(set));
			set.add(pairs);
		},
		doc("Adds a list of ``StereoImage`` to existing left and right image sets. This does not copy data.").c_str());
	// get(id) and obj[id] share pairAt, so both raise IndexError for the same ids.
	cls.def("get", &pairAt, py::arg("id"), doc("Returns a reference to the ``StereoImage`` of the index ``id``.").c_str());
	cls.def("__getitem__", &pairAt);
	// These are read-only, so Python cannot replace the left or right set, only reach them through
	// these properties.
	cls.def_property_readonly("left", &S::leftImageSet, doc("Returns a reference to the left image set.").c_str());
	cls.def_property_readonly("right", &S::rightImageSet, doc("Returns a reference to the right image set.").c_str());
	// One read-locked lambda backs both `size` and len(), so the two always report the same count.
	const auto size = [](const S& set) {
		const DataUseLock inUse(DataRequests().read(set));
		return set.size();
	};
	cls.def_property_readonly("size", size, doc("Size of the left (right) image sets.").c_str());
	cls.def("__len__", size);
	// repr reads the set under the same read lock as size.
	cls.def("__repr__", [](const S& set) {
		const DataUseLock inUse(DataRequests().read(set));
		return repr(set);
	});
	cls.def_property_readonly("kind", [](const S& set) { return set.kind(); });
	cls.def_property(
		"name", reading([](const S& set) { return set.name(); }),
		changing([](S& set, const std::string& name) { set.setName(name); }));
	// reference_internal returns the set's own component list rather than a copy and keeps the set
	// alive while Python holds it. Components added through it stay on the set.
	cls.def_property_readonly(
		"components", [](S& set) -> DataComponentList& { return set.components(); },
		py::return_value_policy::reference_internal);
	// The world matrices go in and out by value as 4x4 double arrays. Each direction has its own
	// getter and setter.
	cls.def("matrix_from_world", reading([](const S& set) -> Eigen::Matrix4d { return set.matrixFromWorld(); }));
	cls.def("set_matrix_from_world", changing([](S& set, const Eigen::Matrix4d& m) { set.setMatrixFromWorld(m); }));
	cls.def("matrix_to_world", reading([](const S& set) -> Eigen::Matrix4d { return set.matrixToWorld(); }));
	cls.def("set_matrix_to_world", changing([](S& set, const Eigen::Matrix4d& m) { set.setMatrixToWorld(m); }));
}
}    // namespace

void bindStereoDataTypes(py::module_& stereo)
{
	StereoComponentClass component(stereo, "StereoCalibrationDataComponent");
	component.attr("__doc__") =
		doc("A data component storing the calibrated transformation between a pair of stereo pinhole cameras");
	bindStereoCalibrationMembers(component);
	// Registers the component type under the key stereo_calibration.
	PySDKDevTools::registerDataComponent<StereoCalibrationDataComponent>("stereo_calibration");

	StereoImageClass pair(stereo, "StereoImage",
						  doc("This class stores a pair of images, taken by a stereo camera at the same time point").c_str());
	StereoSetClass set(stereo, "StereoSharedImageSet", py::multiple_inheritance(), doc(R"doc(
		This class is the main high-level container for stereo image data set.
		It holds a pair of :class:`~kestrava.SharedImageSet` of the same size, one for the left and one for the
		right camera, made from two image sets or recorded by a stereo camera. It is used by the stereo algorithms
		and for visualisation, and should carry a
		:class:`~kestrava.vision.stereo.StereoCalibrationDataComponent` with the calibration of the stereo camera.
		Calls using one set from several threads wait for each other (calls that only read it run together).
	)doc").c_str());

	// All three classes are registered before any member is bound, so signatures that mention
	// StereoImage, such as add and get, can show its Python name.
	bindStereoImageMembers(pair);
	bindStereoSetMembers(set);
}

}    // namespace VisionPython
}    // namespace Kestrava
