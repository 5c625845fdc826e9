// The class objects of the base package, the framework bases and the data
// component list.

#include "BaseBindings.h"

#include <kestrava/bindings/InterpreterLock.h>
#include <kestrava/bindings/RegisterDataComponent.h>

#include <kestrava/bindings/EigenArguments.h>

#include <string>

namespace Kestrava {
namespace BasePython {

using VisionPython::changing;
using VisionPython::DataUseLock;
using VisionPython::reading;

namespace {
/// The docstring of a data class: what it holds, then how threads share it.
std::string dataDoc(const char* what)
{
	return std::string(what) + " Calls using one object from several threads wait for each other (calls that only read it "
							   "run together).";
}
}    // namespace

BaseClasses::BaseClasses(py::module_& pkg)
	: package(pkg)
	, configurable(pkg, "Configurable", "Base of host objects that are configured through named parameters.")
	, algorithm(pkg, "Algorithm", "Base of host algorithms.")
	, dataComponentBase(pkg, "DataComponentBase",
						"Base of data components: records attached to a data object, such as a camera calibration.")
	, dataComponentList(pkg, "DataComponentList", "The data components of a data object.")
	, data(pkg, "Data", dataDoc("Base of all data objects: a kind, a name, data components and a transform to world coordinates.").c_str())
	, kind(data, "Kind", "What a data object is.")
	, modality(data, "Modality", "What the values of an image mean.")
	, interpolationMode(pkg, "InterpolationMode", "How image values between pixel centres are computed.")
	, sharedImage(pkg, "SharedImage", "An image that may be shared by several image sets.")
	, sharedImageSet(pkg, "SharedImageSet", dataDoc("An ordered set of shared images; the usual input and output of algorithms.").c_str())
	, pointCloud(pkg, "PointCloud", dataDoc("Points with optional normals and colours, optionally laid out as an image (dense).").c_str())
	, mesh(pkg, "Mesh", dataDoc("A triangle mesh with optional vertex normals and colours.").c_str())
	, trackingSequence(pkg, "TrackingSequence", dataDoc("A sequence of timestamped poses (4x4 rigid transforms).").c_str())
{
}

void bindComponents(BaseClasses& c)
{
	c.dataComponentBase
		.def("id", &DataComponentBase::id, "The component's identifier.")
		.def(
			"__eq__",
			[](const DataComponentBase& a, const DataComponentBase& b) {
				const DataUseLock inUse{{a.owner(), DataAccess::Read}, {b.owner(), DataAccess::Read}};
				return a.equals(b);
			},
			py::is_operator());

	// The component lists live inside their data objects; Python never owns one.
	c.dataComponentList.def("__len__", reading(&DataComponentList::size))
		// Behaves exactly as the typed overloads that extensions append with
		// registerDataComponent, which this one is tried before.
		.def(
			"add",
			[](DataComponentList& list, const DataComponentBase& component) -> DataComponentBase* {
				return PySDKDevTools::addComponentCopy(list, component);
			},
			"Adds a copy of the component to the component list and returns a reference to the copy.",
			py::return_value_policy::reference_internal);
}

void bindData(BaseClasses& c)
{
	c.kind.value("ANY", Data::Any)
		.value("IMAGE", Data::Image)
		.value("IMAGE_SET", Data::ImageSet)
		.value("STEREO_IMAGE_SET", Data::StereoImageSet)
		.value("MESH", Data::Mesh)
		.value("TRACKING_SEQUENCE", Data::TrackingSequence)
		.value("VOLUME", Data::Volume)
		.value("POINT_CLOUD", Data::PointCloud);
	c.modality.value("UNDEFINED", Data::Undefined)
		.value("COLOR", Data::Color)
		.value("GREYSCALE", Data::Greyscale)
		.value("DEPTH", Data::Depth)
		.value("DISPARITY", Data::Disparity)
		.value("LABEL", Data::Label);
	c.interpolationMode.value("NEAREST", InterpolationMode::Nearest)
		.value("LINEAR", InterpolationMode::Linear)
		.value("CUBIC", InterpolationMode::Cubic);

	c.data.def_property_readonly("kind", &Data::kind, "What the data object is.")
		.def_property("name", reading(&Data::name), changing(&Data::setName), "Name of the data object.")
		// reference_internal: the list lives inside the data object, which
		// stays alive as long as Python holds the list (or a component of it).
		.def_property_readonly(
			"components", [](Data& d) -> DataComponentList& { return d.components(); },
			py::return_value_policy::reference_internal, "The data components of the object.")
		.def(
			"matrix_to_world", reading(&Data::matrixToWorld), "Transform from the object's coordinates to world coordinates (4x4).")
		.def("set_matrix_to_world", changing(&Data::setMatrixToWorld), "Sets the transform to world coordinates (4x4).")
		.def("matrix_from_world", reading(&Data::matrixFromWorld), "Transform from world coordinates to the object's coordinates (4x4).")
		.def("set_matrix_from_world", changing(&Data::setMatrixFromWorld), "Sets the transform from world coordinates (4x4).");
}

}    // namespace BasePython
}    // namespace Kestrava
