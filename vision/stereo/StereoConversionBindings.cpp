// Splitting interlaced and side-by-side images into stereo pairs.

#include "module/Docstrings.h"
#include "module/RunTemplates.h"
#include "stereo/StereoSteps.h"

#include <kestrava/algorithms/stereo/StereoConversion.h>
#include <kestrava/core/Exceptions.h>
#include <kestrava/data/SharedImageSet.h>

#include <fmt/format.h>

#include <pybind11/stl.h>

#include <memory>
#include <utility>
#include <variant>

namespace py = pybind11;

namespace Kestrava {
namespace VisionPython {

namespace {
using ImageSetPair = std::pair<std::shared_ptr<SharedImageSet>, std::shared_ptr<SharedImageSet>>;
using StereoOutput = std::variant<std::shared_ptr<StereoSharedImageSet>, ImageSetPair>;

/// Runs a configured conversion and takes the output form the caller asked
/// for (not the one the algorithm happened to make).
template <typename A>
StereoOutput takeStereoOutput(A& algorithm, bool createStereoImageSet)
{
	// The outputs are moved out of the algorithm into an owning list. Whatever is not extracted
	// below is destroyed with that list when this function returns.
	runAlgorithm<A>(algorithm);
	OwningDataList outputs = algorithm.takeOutput();
	// The caller's flag picks the branch. If the run produced the other form, extraction finds
	// nothing and the call ends with AlgorithmExecutionError.
	if (createStereoImageSet)
	{
		std::unique_ptr<StereoSharedImageSet> stereo = outputs.extractFirst<StereoSharedImageSet>(Data::Any);
		if (!stereo)
			throw PySDKDevTools::AlgorithmExecutionError("Could not extract stereo shared image set");
		// The unique pointer becomes a shared one to match the class's holder type, so Python can
		// share ownership of the returned set.
		return std::shared_ptr<StereoSharedImageSet>(std::move(stereo));
	}
	// owned until both checks pass, so nothing leaks when one fails
	std::vector<std::unique_ptr<SharedImageSet>> sets = outputs.extractAllImages(Data::Any, Data::Undefined);
	// Exactly two sets are needed. One or three outputs raise an error rather than guessing which
	// set is left and which is right.
	if (sets.size() != 2)
		throw PySDKDevTools::AlgorithmExecutionError("Could not extract shared image sets pair");
	if (!sets[0] || !sets[1])
		throw PySDKDevTools::AlgorithmExecutionError("Invalid output stereo images pair");
	// The first extracted set is the left one and the second is the right one. pybind11 hands the
	// pair to Python as a two-element tuple.
	return ImageSetPair(std::move(sets[0]), std::move(sets[1]));
}

/// Checks the input, builds the algorithm, lets `configure` write its
/// switches and runs it.
template <typename A, typename Configure>
StereoOutput convert(SharedImageSet* images, bool createStereoImageSet, Configure configure)
{
	// The read lock lives until return, so the input stays locked through the check, the run and
	// the output extraction.
	const DataUseLock inUse(images, DataAccess::Read);
	// The check runs before the algorithm is constructed, so input the algorithm cannot take ends
	// as a Python ValueError.
	if (!A::createCompatible(DataList{images}, nullptr))
		throw py::value_error("Algorithm does not support input data");
	A algorithm(images);
	// The method-specific switches are written first, then the shared output-form switch, and all
	// of them before takeStereoOutput runs the algorithm.
	configure(algorithm);
	// This is set from the same flag that takeStereoOutput uses to choose what to extract, so the
	// form produced and the form extracted agree.
	algorithm.p_createStereoImageSet = createStereoImageSet;
	return takeStereoOutput(algorithm, createStereoImageSet);
}

// The arguments arrive in the Python order of the py::arg list registered below: images,
// resample_to_original_size, first_line_is_left, create_stereo_image_set.
StereoOutput convertInterlaced(SharedImageSet* images, bool resampleToOriginalSize, bool firstLineIsLeft,
							   bool createStereoImageSet)
{
	// The lambda captures the flags by reference. That is valid because convert calls it before
	// this function returns.
	return convert<InterlacedToStereoAlgorithm>(images, createStereoImageSet, [&](InterlacedToStereoAlgorithm& a) {
		a.p_firstLineIsLeft = firstLineIsLeft;
		a.p_resampleToOriginalSize = resampleToOriginalSize;
	});
}

StereoOutput convertSideBySide(SharedImageSet* images, bool swapLeftAndRight, bool createStereoImageSet)
{
	// Side-by-side conversion has a single method switch. Its default is no swap, and the shared
	// flag is handled by convert.
	return convert<SideBySideToStereoAlgorithm>(images, createStereoImageSet,
												[&](SideBySideToStereoAlgorithm& a) { a.p_swapLeftAndRight = swapLeftAndRight; });
}

// The docstrings' common parts: the create_stereo_image_set line and the
// Returns section fill the two slots of each text.
constexpr const char* kCreateStereoImageSetDoc =
	"create_stereo_image_set: If True, return a ``StereoSharedImageSet``. Otherwise, return two ``SharedImageSet``, "
	"where the first one corresponds to the left image set and the second to the right.";
constexpr const char* kReturnsDoc =
	"Returns:\n"
	"\tStereoSharedImageSet or tuple[SharedImageSet, SharedImageSet]:\n"
	"\t\t- If ``create_stereo_image_set`` is True, returns a ``StereoSharedImageSet``.\n"
	"\t\t- Otherwise, returns a tuple containing two ``SharedImageSet`` objects (left image set, right image set).";

// fmt fills the first {} of the template with the create_stereo_image_set line and the second with
// the Returns section. A template with more slots makes fmt throw, and any literal brace in it
// would need doubling.
std::string conversionDoc(const char* text)
{
	return fmt::format(doc(text), kCreateStereoImageSetDoc, kReturnsDoc);
}
}    // namespace

void bindStereoConversion(py::module_& stereo)
{
	// Two texts for one function, one for each registration in the loop below.
	const std::string interlacedDocs[2] = {
		conversionDoc(R"doc(
			Converts line-interlaced images into stereo image pairs.

			Parameters:
				images: Line-interlaced 2D image set.
				resample_to_original_size: Interpolates the output images to the original interlaced image size by bilinear interpolation.
				first_line_is_left: If True, the left output image starts at the first line of the input image, otherwise the first line is assigned to the right output image.
				{}

			{}
		)doc"),
		conversionDoc(R"doc(
			Converts interlaced images into stereo image pairs.

			Parameters:
				images: interlaced 2D image set.
				resample_to_original_size: If True, the output image will be upsampled to original size.
				first_line_is_left: If True, the first line of the input image goes to the left output image, otherwise to the right one.
				{}

			{}
		)doc"),
	};
	// Two registrations with the same parameters: every call reaches the
	// first, and the help lists both texts.
	for (const std::string& text : interlacedDocs)
		stereo.def("convert_interlaced_to_stereo", &convertInterlaced, py::arg("images"),
				   py::arg("resample_to_original_size") = false, py::arg("first_line_is_left") = false,
				   py::arg("create_stereo_image_set") = true, text.c_str());

	const std::string sideBySideDoc = conversionDoc(R"doc(
		Converts side-by-side images into stereo image pairs.

		Parameters:
			images: Side-by-side 2D image set.
			swap_left_and_right: If True, the left output image comes from the right camera.
			{}

		{}
	)doc");
	// By default the sides are not swapped and a StereoSharedImageSet is returned. With
	// create_stereo_image_set=False, Python receives a (left, right) tuple.
	stereo.def("convert_side_by_side_to_stereo", &convertSideBySide, py::arg("images"),
			   py::arg("swap_left_and_right") = false, py::arg("create_stereo_image_set") = true, sideBySideDoc.c_str());
}

}    // namespace VisionPython
}    // namespace Kestrava
