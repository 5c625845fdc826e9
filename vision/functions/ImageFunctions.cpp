// estimate_image_sharpness, extract_thresholding_fiducials, undistort_images:
// one host image algorithm each, run on an image set.
#include "functions/FunctionSteps.h"
#include "module/InputRefusal.h"
#include "module/RunTemplates.h"

#include <kestrava/algorithms/imaging/ImageSharpnessEstimationAlgorithm.h>
#include <kestrava/algorithms/imaging/ImageUndistortionAlgorithm.h>
#include <kestrava/algorithms/imaging/ThresholdingFiducialExtractionAlgorithm.h>
#include <kestrava/bindings/Dedent.h>

#include <kestrava/bindings/EigenArguments.h>
#include <pybind11/stl.h>

#include <memory>
#include <tuple>
#include <vector>

namespace py = pybind11;

namespace Kestrava {
namespace VisionPython {

namespace {

const char* const kSharpnessDoc = R"doc(
			Performs image sharpness estimation on a set of 2D images, by calculating blur annoyance coefficient, ranging 
			between 0 and 1 for each input image, where 0 indicates the sharpest quality (least blur annoyance) and 1 indicates 
			the worst quality (highest blur annoyance).

			Parameters:
				images: input images.
				blur_kernel_half_size: Defines half the width of the blur filter kernel, which determines how many neighboring pixels are considered when applying the blur.

			Returns:
				Blur annoyance coefficients for each input image.)doc";

const char* const kFiducialsDoc = R"doc(
			Extract fiducials from 2D IR images by thresholding and weighted averaging.

			Parameters:
				images: input images.
				use_blob_detector: sets whether to use blob detector. The blob detector is based on the OpenCV blob detector and does a multiple level thresholding.
				use_auto_threshold: set whether to use auto thresholding. In this case the threshold parameter is multiplied with the maximum image intensity to obtain the threshold, otherwise it is multiplied with the image data type max value. This value is not used with the blob detector.
				threshold: set threshold in range [0;1] as percentage of maximum intensity value. See ``use_auto_threshold`` for how the maximum is selected.
				min_blob_size: set minimum blob size in pixels. Blobs smaller than this size are discarded.
				export_cc_images: set whether to export connected components images.

			Returns:
				- detected fiducials.
				- cc_images if export_cc_images is set to True, otherwise ``None``)doc";

const char* const kUndistortionDoc = R"doc(
			Algorithm for undistorting images. Intrinsics and distortion parameters are retrieved from ``CameraCalibrationDataComponent``.

			Parameters:
				images: input image set with ``CameraCalibrationDataComponent``.
				interpolation_mode: undistortion algorithm Interpolation Mode (different to image.interpolation_mode).
				use_gpu: use GPU for faster processing.
				in_place: if set to True input images are overwritten.

			Returns:
				undistorted image set. Returns None if ``in_place`` is set to True.)doc";

/// Refuses (ValueError) an image set that `Algorithm` does not take, saying
/// why in the log for `function`, then builds the algorithm on it.
template <typename Algorithm>
std::unique_ptr<Algorithm> makeImageAlgorithm(SharedImageSet* images, const char* function)
{
	// The check comes before construction, so an incompatible set raises without an algorithm ever
	// being built on it.
	requireCompatible<Algorithm>(DataList{images}, LogCategory::Imaging, function);
	return std::make_unique<Algorithm>(images);
}

// Runs under a read lock and returns the coefficients exactly as the algorithm computed them, one
// per image.
std::vector<double> estimateImageSharpness(SharedImageSet* images, int blurKernelHalfSize)
{
	const DataUseLock inUse(images, DataAccess::Read);
	auto algorithm = makeImageAlgorithm<ImageSharpnessEstimationAlgorithm>(images, "estimate_image_sharpness");
	algorithm->setBlurKernelHalfSize(blurKernelHalfSize);
	runAlgorithm(*algorithm);
	return algorithm->blurAnnoyanceCoefficients();
}

/// Out-of-range thresholds (NaN too) run with the nearest bound.
double clampedThreshold(double threshold)
{
	// Written as !(threshold > 0.0) so that NaN, for which every comparison is false, maps to 0.
	// Examples: -0.2 gives 0, 1.7 gives 1, and 0.35 stays 0.35.
	return !(threshold > 0.0) ? 0.0 : (threshold > 1.0 ? 1.0 : threshold);
}

// image sets cross to Python under shared ownership (the base package's holder)
std::tuple<std::vector<std::vector<Eigen::Vector2d>>, std::shared_ptr<SharedImageSet>> extractThresholdingFiducials(
	SharedImageSet* images, bool useBlobDetector, bool useAutoThreshold, double threshold, int minBlobSize,
	bool exportCCImages)
{
	const DataUseLock inUse(images, DataAccess::Read);
	auto algorithm = makeImageAlgorithm<ThresholdingFiducialExtractionAlgorithm>(images, "extract_thresholding_fiducials");
	algorithm->useBlobDetector = useBlobDetector;
	algorithm->useAutoThreshold = useAutoThreshold;
	algorithm->threshold = clampedThreshold(threshold);
	// Negative blob sizes become 0; every other value passes unchanged.
	algorithm->minBlobSize = minBlobSize < 0 ? 0 : minBlobSize;
	algorithm->exportCCImages = exportCCImages;
	runAlgorithm(*algorithm);
	auto fiducials = algorithm->fiducials();
	// An empty result raises AlgorithmExecutionError and is never returned as an empty list.
	if (fiducials.empty())
		throw PySDKDevTools::AlgorithmExecutionError("Could not extract fiducials.");
	OwningDataList outputs = algorithm->takeOutput();
	// The first image among the outputs is wrapped in a shared_ptr. A null pointer reaches Python
	// as None.
	return {std::move(fiducials), std::shared_ptr<SharedImageSet>(outputs.extractFirstImage(Data::Any, Data::Undefined))};
}

/// A new set owned by Python, or (in place) the set given: its Python object
/// is found again, so the caller gets the very object it passed.
SharedImageSet* undistortImages(SharedImageSet* images, InterpolationMode interpolationMode, bool useGPU, bool inPlace)
{
	// In place the set is overwritten and needs a write lock; otherwise a read lock is enough.
	const DataUseLock inUse(images, inPlace ? DataAccess::Write : DataAccess::Read);
	auto algorithm = makeImageAlgorithm<ImageUndistortionAlgorithm>(images, "undistort_images");
	algorithm->p_inPlace = inPlace;
	algorithm->p_interpolationMode = interpolationMode;
	algorithm->p_useGPU = useGPU;
	// In place nothing is extracted, and the input pointer itself is returned after the run.
	if (inPlace)
	{
		runAlgorithm(*algorithm);
		return images;
	}
	// Otherwise the first SharedImageSet output is extracted and released. The raw pointer is
	// returned, and pybind's default policy for returned pointers takes ownership of it in the new
	// Python object.
	return extractReleaseFirstFromAlg<ImageUndistortionAlgorithm, SharedImageSet>(*algorithm).release();
}

}    // namespace

void bindImageSharpness(py::module_& m, Placeholders& placeholders)
{
	int defaultHalfSize = 0;
	{
		// The defaults algorithm lives in its own block, so it is destroyed as soon as the half
		// size is read and before the function is registered.
		ImageSharpnessEstimationAlgorithm defaults(&placeholders.images);
		defaultHalfSize = defaults.blurKernelHalfSize();
	}
	m.def("estimate_image_sharpness", &estimateImageSharpness, py::arg("images"),
		  py::arg("blur_kernel_half_size") = defaultHalfSize, PySDKDevTools::dedent(kSharpnessDoc, true).c_str());
}

void bindFiducialExtraction(py::module_& m, Placeholders& placeholders)
{
	// A const algorithm on the placeholder set supplies every keyword default. All arguments after
	// images are keyword-only.
	const ThresholdingFiducialExtractionAlgorithm defaults(&placeholders.images);
	m.def("extract_thresholding_fiducials", &extractThresholdingFiducials, py::arg("images"), py::kw_only(),
		  py::arg("use_blob_detector") = defaults.useBlobDetector,
		  py::arg("use_auto_threshold") = defaults.useAutoThreshold, py::arg("threshold") = defaults.threshold,
		  py::arg("min_blob_size") = defaults.minBlobSize, py::arg("export_cc_images") = defaults.exportCCImages,
		  PySDKDevTools::dedent(kFiducialsDoc, true).c_str());
}

void bindUndistortion(py::module_& m, Placeholders& placeholders)
{
	const ImageUndistortionAlgorithm defaults(&placeholders.images);
	// The defaults are the value() of each parameter, so Python sees plain values.
	m.def("undistort_images", &undistortImages, py::arg("images"), py::arg("interpolation_mode") = defaults.p_interpolationMode.value(),
		py::arg("use_gpu") = defaults.p_useGPU.value(), py::arg("in_place") = defaults.p_inPlace.value(),
		PySDKDevTools::dedent(kUndistortionDoc, true).c_str());
}

}    // namespace VisionPython
}    // namespace Kestrava
