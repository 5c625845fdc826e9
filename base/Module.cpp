// The base package's extension, kestrava._core. It is imported by
// kestrava/__init__.py before anything else and registers the shared types on
// the package module itself.

#include "BaseBindings.h"

#include <kestrava/bindings/RefuseNoneSelf.h>
#include <kestrava/core/FreedMemory.h>

namespace py = pybind11;
using namespace Kestrava::BasePython;

PYBIND11_MODULE(_core, m)
{
	m.doc() = "Binary core of the kestrava package: data types, exceptions and logging.";
	// from the first import on, freed memory stays for the next call (README, Threads)
	Kestrava::FreedMemory::keep();

	// kestrava/__init__.py is running `from . import _core`, so the package is
	// already in sys.modules and this import returns it.
	py::module_ package = py::module_::import("kestrava");

	bindExceptions(package);
	BaseClasses classes(package);
	bindComponents(classes);
	bindData(classes);
	bindImages(classes);
	bindGeometry(classes);
	bindLog(package, m);
	Kestrava::PySDKDevTools::refuseNoneSelf(package);
}
