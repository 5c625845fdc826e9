// The file functions behind kestrava.io (the Python module adds path-like
// arguments and the documentation).

#include "BaseBindings.h"

#include <kestrava/data/DataIO.h>

namespace Kestrava {
namespace BasePython {

void bindIO(py::module_& core)
{
	core.def(
		"load", [](const std::string& path) { return std::shared_ptr<Data>(DataIO::load(path)); }, py::arg("path"),
		"Reads a data object from a file; raises kestrava.IOError on failure.");
	core.def(
		"save", [](const Data& data, const std::string& path) { DataIO::save(data, path); }, py::arg("data"),
		py::arg("path"), "Writes a data object to a file; raises kestrava.IOError on failure.");
}

}    // namespace BasePython
}    // namespace Kestrava
