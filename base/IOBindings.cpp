// The file functions behind kestrava.io (the Python module adds path-like
// arguments and the documentation). Reading and writing run with the
// interpreter lock released.

#include "BaseBindings.h"

#include <kestrava/bindings/InterpreterLock.h>
#include <kestrava/data/DataIO.h>
#include <kestrava/data/SharedImageSet.h>

namespace Kestrava {
namespace BasePython {

void bindIO(py::module_& core)
{
	core.def(
		"load",
		[](const std::string& path) -> py::object {
			std::unique_ptr<Data> data = VisionPython::withoutInterpreterLock([&path] { return DataIO::load(path); });
			// Data is not the first base of a stereo set: a holder of Data
			// would hand the stereo class a pointer to the wrong part.
			if (auto* stereo = dynamic_cast<StereoSharedImageSet*>(data.get()))
			{
				data.release();
				return py::cast(std::shared_ptr<StereoSharedImageSet>(stereo));
			}
			return py::cast(std::shared_ptr<Data>(std::move(data)));
		},
		py::arg("path"),
		"Reads a data object from a file; raises kestrava.IOError on failure.");
	core.def(
		"save",
		[](const Data& data, const std::string& path) {
			VisionPython::withoutInterpreterLock([&] { DataIO::save(data, path); });
		},
		py::arg("data"),
		py::arg("path"), "Writes a data object to a file; raises kestrava.IOError on failure.");
}

}    // namespace BasePython
}    // namespace Kestrava
