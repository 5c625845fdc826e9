// Saving stereo image sets.

#include "module/Docstrings.h"
#include "stereo/StereoSteps.h"

#include <kestrava/algorithms/stereo/KestravaFileIoAlgorithm.h>
#include <kestrava/core/Exceptions.h>
#include <kestrava/bindings/InterpreterLock.h>
#include <kestrava/core/Filesystem.h>
#include <kestrava/core/SafeSave.h>
#include <kestrava/core/String.h>
#include <kestrava/data/SharedImageSet.h>

#include <fmt/format.h>

#include <string>

namespace py = pybind11;

namespace Kestrava {
namespace VisionPython {

namespace {
// The extension is checked before the set, so a bad path is reported even when the set is None.
void save(StereoSharedImageSet* stereoImageSet, const std::string& filePath)
{
	const std::string extension = Filesystem::Path(filePath).fullExtension();
	// Only the end of the path is tested. For example, scene.ksv passes, while scene.png raises
	// IOError naming its extension, which is computed only for that message.
	if (!String::endsWith(filePath, "ksv"))
		throw PySDKDevTools::IOError(
			fmt::format("Saving failed due to unknown file extension {}. Only 'ksv' extension is supported for now.",
						Filesystem::printablePath(extension))
				.c_str());
	// the writer must never see a missing set
	if (!stereoImageSet)
		throw py::value_error("Algorithm does not support input data");

	// Readers of the set may run alongside, but no writer can change it while it is being written
	// to disk.
	const DataUseLock inUse(DataRequests().read(stereoImageSet));
	KestravaFileIoAlgorithm writer(DataList{stereoImageSet});
	writer.setLocation(filePath);
	// The interpreter lock is released while compute runs, so other Python threads continue. The
	// lambda must not touch Python objects.
	withoutInterpreterLock([&writer] { writer.compute(); });
	// unlike the run template, every status but 0 is a failure
	if (writer.status() != 0)
		throw PySDKDevTools::IOError(
			fmt::format("Could not save stereo image set to {}{}", Filesystem::printablePath(filePath),
						writer.failure().empty() ? std::string() : ": " + writer.failure())
				.c_str());
}
}    // namespace

void bindStereoFiles(py::module_& stereo)
{
	// pybind11 passes None as a null set. It gets past the extension check and then raises
	// ValueError.
	stereo.def("save", &save, py::arg("stereo_image_set"), py::arg("file_path"), doc(R"doc(
		Save a :class:`~kestrava.vision.stereo.StereoSharedImageSet` to the specified file path.
		The extension of the path selects the file format. Supported formats:

		- Kestrava File, extension :code:`ksv`

		Parameters:
			stereo_image_set: an instance of :class:`~kestrava.vision.stereo.StereoSharedImageSet` to save.
			file_path: path of the file to write.

		Raises:
			RuntimeError: if ``file_path`` does not end with the ``.ksv`` extension, or if saving fails.

		Example:
			>>> import os, tempfile
			>>> folder = tempfile.mkdtemp()
			>>> kestrava.vision.stereo.save(stereo_image_set, os.path.join(folder, "stereo_file.ksv"))
	)doc")
												.c_str());
}

}    // namespace VisionPython
}    // namespace Kestrava
