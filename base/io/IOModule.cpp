// The file functions behind kestrava.io, kestrava._io (the Python module adds
// path-like arguments and the documentation). An extension of its own: the
// file formats need the algorithm library (image codecs, Open3D's geometry
// files, the stereo file), which it loads at kestrava.io's first call rather
// than with the base package. The data types it hands over are registered by
// the base package (and, for stereo sets, the vision module). Reading and
// writing run with the interpreter lock released.

#include <kestrava/bindings/InterpreterLock.h>
#include <kestrava/io/DataIO.h>
#include <kestrava/data/SharedImageSet.h>

#include <pybind11/pybind11.h>

#include <memory>
#include <string>

namespace py = pybind11;
using namespace Kestrava;

PYBIND11_MODULE(_io, m)
{
	m.doc() = "File access of the kestrava package (kestrava.io).";
	m.def(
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
	m.def(
		"save",
		[](const Data& data, const std::string& path) {
			const VisionPython::DataUseLock inUse(DataRequests().read(data));
			VisionPython::withoutInterpreterLock([&] { DataIO::save(data, path); });
		},
		py::arg("data"),
		py::arg("path"), "Writes a data object to a file; raises kestrava.IOError on failure.");
}
