#pragma once
// Dense reconstruction of a calibrated stereo pair of image sets, or of a
// stereo image set: each pair is rectified (StereoRectification.h, with the
// algorithm's alpha and zero-disparity depth), matched by the method named
// in `p_methodName` (StereoReconstruction.h) and turned into depth and points.
//
// Outputs, in this order:
//  - "Disparity": one 32-bit float image per pair, d = x_left - x_right in
//    rectified pixels; NaN where nothing was matched (or, with a mask and a
//    selected label other than -1, where the mask holds another value);
//  - "Depth": one 32-bit float image per pair, the depth along the rectified
//    left camera's z axis in the units of the calibration; NaN where the
//    disparity is NaN or gives no point in front of the camera;
//  - with `p_exportRectifiedImages`: "Left rectified", "Right rectified" and,
//    when a mask is given, "Mask rectified" (masks are resampled by nearest
//    neighbour);
//  - one dense point cloud per pair (width x height points; NaN where the
//    depth is NaN), coloured from the rectified left image, in the rectified
//    left camera's coordinates with that camera's registration as its matrix
//    to world.
// Every image set output copies the left (or right, or mask) input's name,
// components and properties and carries the rectified camera's calibration,
// so that depth images can be back-projected on their own.
//
// The rig's right camera must sit to the right of the left one after
// rectification (disparities are searched along rows, left to right).

#include <kestrava/algorithms/Algorithm.h>
#include <kestrava/algorithms/LogCategories.h>
#include <kestrava/algorithms/stereo/StereoRectification.h>
#include <kestrava/algorithms/stereo/StereoReconstruction.h>
#include <kestrava/core/Parameter.h>

#include <memory>
#include <string>

namespace Kestrava {

class SharedImageSet;
class StereoSharedImageSet;

class StereoReconstructionAlgorithm : public Algorithm
{
public:
	/// The algorithm works on the sets without owning them; they must
	/// outlive it. `mask` may be null.
	StereoReconstructionAlgorithm(SharedImageSet* left, SharedImageSet* right, SharedImageSet* mask);
	StereoReconstructionAlgorithm(StereoSharedImageSet* stereo, SharedImageSet* mask);
	StereoReconstructionAlgorithm(const StereoReconstructionAlgorithm&) = delete;
	StereoReconstructionAlgorithm& operator=(const StereoReconstructionAlgorithm&) = delete;
	~StereoReconstructionAlgorithm() override;

	/// True for [left, right], [left, right, mask], [stereo set] or [stereo
	/// set, mask], where the mask entry may be null and no other entry is:
	/// both sides hold the same number (> 0) of present 2D 8-bit images with 1
	/// or 3 (RGB) channels, all of one size, with a calibration that gives a
	/// rig of that image size; a mask set holds one single-channel image of
	/// that size per pair. With `algorithm` not null, a new algorithm on the
	/// inputs is put there (owned by the caller).
	static bool createCompatible(const DataList& data, Algorithm** algorithm);
	/// As createCompatible, for the images `method` can match
	/// (StereoReconstruction::takesImage) instead of 8-bit ones alone.
	static bool compatibleWith(const DataList& data, const StereoReconstruction& method);
	/// Why createCompatible (or compatibleWith `method`, when not null)
	/// refuses `data`, with what to pass instead; "" when it accepts it.
	static std::string refusal(const DataList& data, const StereoReconstruction* method = nullptr);

	std::string name() const override { return "Stereo Reconstruction"; }
	const char* logCategory() const override { return LogCategory::Stereo; }

	/// The parameters, then the sub-property "Stereo Reconstruction
	/// Parameters" with the settings of the method named by `p_methodName`
	/// (that method's defaults until the algorithm holds it; empty for a name
	/// no method has).
	void configuration(Properties* properties) const override;
	/// The parameters first (the method name among them), then the method
	/// named by `p_methodName` from the sub-property "Stereo Reconstruction
	/// Parameters".
	void configure(const Properties* properties) override;

	/// Status 0 on success; InvalidInput for inputs that no longer fit (see
	/// createCompatible), an unknown method name, settings the method refuses,
	/// a non-finite alpha, a negative or non-finite zero-disparity depth, or a
	/// rig whose right camera is not to the right; Error when OpenCV fails.
	/// A learned method without its model throws PySDKDevTools::IncompatibleError.
	void compute() override;

	/// The method that the next run uses (null for an unknown name).
	const StereoReconstruction* method() const { return m_method.get(); }

	Parameter<bool> p_exportRectifiedImages{"exportRectifiedImages", false, this};
	/// With a mask: the mask value whose pixels are kept; -1 keeps every pixel.
	Parameter<int> p_selectedLabel{"selectedLabel", -1, this};
	/// -1: automatic; 0: only valid pixels; 1: every input pixel.
	Parameter<double> p_alpha{"alpha", 1.0, this};
	/// Depth of zero disparity; 0 means infinity.
	Parameter<double> p_zeroDisparityDepth{"zeroDisparityDepth", 0.0, this};
	Parameter<std::string> p_methodName{"methodName", "Stereo Block Matching", this};

private:
	struct Inputs;
	Inputs inputs() const;
	void reconstruct();

	SharedImageSet* m_left = nullptr;
	SharedImageSet* m_right = nullptr;
	StereoSharedImageSet* m_stereo = nullptr;
	SharedImageSet* m_mask = nullptr;
	std::unique_ptr<StereoReconstruction> m_method;
	StereoRectification m_rectification;
};

}    // namespace Kestrava
