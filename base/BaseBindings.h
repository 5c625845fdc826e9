#pragma once
// The base package's Python classes. Every class, enumeration and exception
// is created on the `kestrava` package module itself, so that its qualified
// name reads `kestrava.X` wherever it appears (signatures, reprs, errors).
//
// All class objects are created first and their members defined afterwards,
// so that every generated signature already finds the Python names.

#include <kestrava/algorithms/Algorithm.h>
#include <kestrava/core/Configurable.h>
#include <kestrava/data/Data.h>
#include <kestrava/data/DataComponent.h>
#include <kestrava/data/Image.h>
#include <kestrava/data/InterpolationMode.h>
#include <kestrava/data/Mesh.h>
#include <kestrava/data/PointCloud.h>
#include <kestrava/data/SharedImageSet.h>
#include <kestrava/data/TrackingSequence.h>

#include <pybind11/pybind11.h>

#include <memory>

namespace Kestrava {
namespace BasePython {

namespace py = pybind11;

struct BaseClasses
{
	explicit BaseClasses(py::module_& package);

	py::module_ package;
	py::class_<Configurable> configurable;
	py::class_<Algorithm, Configurable> algorithm;
	py::class_<DataComponentBase, Configurable> dataComponentBase;
	py::class_<DataComponentList> dataComponentList;
	py::class_<Data, std::shared_ptr<Data>> data;
	py::enum_<Data::Kind> kind;
	py::enum_<Data::Modality> modality;
	py::enum_<InterpolationMode> interpolationMode;
	py::class_<SharedImage, std::shared_ptr<SharedImage>> sharedImage;
	py::class_<SharedImageSet, Data, std::shared_ptr<SharedImageSet>> sharedImageSet;
	py::class_<PointCloud, Data, std::shared_ptr<PointCloud>> pointCloud;
	py::class_<Mesh, Data, std::shared_ptr<Mesh>> mesh;
	py::class_<TrackingSequence, Data, std::shared_ptr<TrackingSequence>> trackingSequence;
};

/// kestrava.AlgorithmExecutionError, kestrava.IncompatibleError, kestrava.IOError
/// and their translators (global: every extension sharing the internals uses them).
void bindExceptions(py::module_& package);
void bindComponents(BaseClasses& classes);
void bindData(BaseClasses& classes);
void bindImages(BaseClasses& classes);
void bindGeometry(BaseClasses& classes);
/// kestrava.set_log_level, kestrava.log_level, kestrava.capture_log, and on
/// the extension module a way for tests to emit a message.
void bindLog(py::module_& package, py::module_& core);

}    // namespace BasePython
}    // namespace Kestrava
