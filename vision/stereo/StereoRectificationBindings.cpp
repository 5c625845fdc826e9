// Rectification of stereo pairs.

#include "module/Docstrings.h"
#include "module/InputRefusal.h"
#include "module/RunTemplates.h"
#include "stereo/StereoSteps.h"

#include <kestrava/algorithms/stereo/StereoRectificationAlgorithm.h>
#include <kestrava/core/Exceptions.h>
#include <kestrava/data/SharedImageSet.h>

#include <pybind11/stl.h>

#include <memory>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace Kestrava {
namespace VisionPython {

namespace {
using ImageSetPair = std::pair<std::shared_ptr<SharedImageSet>, std::shared_ptr<SharedImageSet>>;

// Both overloads go through this one check, so each is checked against the same algorithm type,
// log category and function name "rectify".
void checkCompatible(const DataList& inputs)
{
	requireCompatible<StereoRectificationAlgorithm>(inputs, LogCategory::Stereo, "rectify");
}

// This runs after the algorithm is built and before its results are extracted, so the Python
// arguments are the values in place when the results are taken.
void writeOptions(StereoRectificationAlgorithm& algorithm, double alpha, double zeroDisparityDepth)
{
	algorithm.p_alpha = alpha;
	algorithm.p_zeroDisparityDepth = zeroDisparityDepth;
}

// The two sets become one input list, left first and then right, and the two rectified sets come
// back in that order.
ImageSetPair rectifyImageSets(SharedImageSet* left, SharedImageSet* right, double alpha, double zeroDisparityDepth)
{
	// The read lock on both inputs is a const local, so it is held until the function returns,
	// covering the check, the construction and the extraction.
	const DataUseLock inUse(DataRequests().read(left).read(right));
	DataList inputs;
	inputs.add(left);
	inputs.add(right);
	checkCompatible(inputs);
	StereoRectificationAlgorithm algorithm(left, right);
	writeOptions(algorithm, alpha, zeroDisparityDepth);
	// owned until the count is checked, so a wrong count leaks nothing
	std::vector<std::unique_ptr<SharedImageSet>> sets;
	extractReleaseFromAlg<StereoRectificationAlgorithm, SharedImageSet>(algorithm, sets);
	// Any count other than two, including zero, is turned into an AlgorithmExecutionError instead
	// of returning a pair with a missing side.
	if (sets.size() != 2)
		throw PySDKDevTools::AlgorithmExecutionError("Stereo rectification failed");
	// Each unique_ptr is moved into the shared_ptr it becomes, so the pair takes sole ownership.
	// Index 0 is the rectified left set and index 1 the right.
	return {std::move(sets[0]), std::move(sets[1])};
}

// A stereo set is a single input, and only the first result of the algorithm is returned.
std::shared_ptr<StereoSharedImageSet> rectifyStereoSet(StereoSharedImageSet* stereo, double alpha,
													   double zeroDisparityDepth)
{
	const DataUseLock inUse(DataRequests().read(stereo));
	checkCompatible(DataList{stereo});
	StereoRectificationAlgorithm algorithm(stereo);
	writeOptions(algorithm, alpha, zeroDisparityDepth);
	return extractReleaseFirstFromAlg<StereoRectificationAlgorithm, StereoSharedImageSet>(algorithm);
}

// The docstrings of both overloads: the inputs fill the first slot, the
// results the second.
constexpr const char* kRectifyDoc = R"doc(
	Wraps both images so that they appear as if they have been taken only with a horizontal displacement.
	This simplifies calculating the disparity of each pixel: in the resulting images all epipolar lines are
	parallel to the horizontal axis.

	Parameters:
		{}
		alpha: Whether the output images contain only valid pixels (alpha = 0) or all pixels of the input images are mapped (alpha = 1). Values between 0 and 1 give a compromise; -1 applies an automated process.
		zero_disparity_depth: The depth from the camera at which corresponding points have zero disparity (horizontal shift); 0 means zero disparity at infinity. It gives the difference beta of the left and right principal points along x:

			.. math::
				\beta = \frac{|t_x \cdot f_{new}|}{\gamma}

			with :math:`t_x` the horizontal translation between the cameras, :math:`f_{new}` the new focal length computed from the left and right focal lengths and :math:`\gamma` the zero-disparity depth.
			A depth so small that the right principal point would leave the image is refused (the run fails, and the log names the nearest usable depth).

	Returns:
		{}
)doc";

// Each pass replaces the first "{}" still left. The inputs text fills the Parameters slot and the
// results text fills the Returns slot. A fill that contained "{}" would be taken as the second
// slot.
std::string rectifyDoc(const char* inputs, const char* results)
{
	// the text holds braces of its own (the formula): fill the two slots by hand
	std::string text = doc(kRectifyDoc);
	for (const char* fill : {inputs, results})
	{
		const size_t slot = text.find("{}");
		text.replace(slot, 2, fill);
	}
	return text;
}
}    // namespace

// The docstrings are built first because each overload has its own Parameters and Returns text
// around the same shared body.
void bindStereoRectification(py::module_& stereo)
{
	const std::string imageSetsDoc =
		rectifyDoc("images_left: input left image set.\n\timages_right: input right image set.",
				   "- rectified left image set.\n\t- rectified right image set.");
	// Both overloads share the name "rectify", and pybind11 tries them in the order they are
	// registered. Two image sets match this one, and a single stereo set falls through to the
	// next. Defaults are alpha 1 and zero_disparity_depth 0.
	stereo.def("rectify", &rectifyImageSets, py::arg("images_left"), py::arg("images_right"), py::arg("alpha") = 1,
			   py::arg("zero_disparity_depth") = 0, imageSetsDoc.c_str());
	const std::string stereoSetDoc = rectifyDoc("stereo_image: input stereo image set.", "rectified stereo image set.");
	stereo.def("rectify", &rectifyStereoSet, py::arg("stereo_image"), py::arg("alpha") = 1,
			   py::arg("zero_disparity_depth") = 0, stereoSetDoc.c_str());
}

}    // namespace VisionPython
}    // namespace Kestrava
