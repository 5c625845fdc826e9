#pragma once
// Rectifies a calibrated stereo pair of image sets, or a stereo image set
// (StereoRectification.h; the calibration as StereoCalibration.h defines it).
//
// Outputs: for two image sets, the rectified left set, then the rectified
// right set; for a stereo set, one rectified StereoSharedImageSet. Each
// output copies its input's name, transform, properties and components, with
// the calibration replaced by the rectified one. Every pair of the sets is
// rectified with the same maps.

#include <kestrava/algorithms/Algorithm.h>
#include <kestrava/algorithms/LogCategories.h>
#include <kestrava/algorithms/stereo/StereoRectification.h>
#include <kestrava/core/Parameter.h>

#include <string>

namespace Kestrava {

class SharedImageSet;
class StereoSharedImageSet;

class StereoRectificationAlgorithm : public Algorithm
{
public:
	/// The algorithm works on the sets without owning them; they must outlive it.
	StereoRectificationAlgorithm(SharedImageSet* left, SharedImageSet* right);
	explicit StereoRectificationAlgorithm(StereoSharedImageSet* stereo);
	StereoRectificationAlgorithm(const StereoRectificationAlgorithm&) = delete;
	StereoRectificationAlgorithm& operator=(const StereoRectificationAlgorithm&) = delete;
	~StereoRectificationAlgorithm() override;

	/// True for two image sets (left, right) or one stereo set, never null,
	/// whose two sides hold the same number (> 0) of present 2D images of one
	/// size, with 1 to 4 channels of 8-bit, 16-bit, float or double pixels,
	/// and whose calibration gives a rig (StereoCalibration::rig) of that
	/// image size. With `algorithm` not null, a new algorithm on the inputs
	/// is put there (owned by the caller).
	static bool createCompatible(const DataList& data, Algorithm** algorithm);
	/// Why createCompatible refuses `data`, with what to pass instead; ""
	/// when it takes them.
	static std::string refusal(const DataList& data);

	std::string name() const override { return "Stereo Rectification"; }
	const char* logCategory() const override { return LogCategory::Stereo; }

	/// Status 0 on success; InvalidInput for inputs that no longer fit (see
	/// createCompatible), a non-finite alpha, a negative or non-finite
	/// zero-disparity depth, a rig without baseline or with one fisheye and
	/// one standard camera; Error when OpenCV fails.
	void compute() override;

	/// The rectification of the last successful run.
	const StereoRectification& rectification() const { return m_rectification; }

	/// -1: automatic; 0: only valid pixels; 1: every input pixel.
	Parameter<double> p_alpha{"alpha", 1.0, this};
	/// Depth of zero disparity; 0 means infinity.
	Parameter<double> p_zeroDisparityDepth{"zeroDisparityDepth", 0.0, this};

private:
	void rectifySets(const SharedImageSet& left, const SharedImageSet& right);

	SharedImageSet* m_left = nullptr;
	SharedImageSet* m_right = nullptr;
	StereoSharedImageSet* m_stereo = nullptr;
	StereoRectification m_rectification;
};

}    // namespace Kestrava
