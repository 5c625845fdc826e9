#pragma once
// Pairs a left and a right image set into one StereoSharedImageSet. The
// output holds copies of the two sets, which share their images with the
// inputs (no pixel is copied).

#include <kestrava/algorithms/Algorithm.h>
#include <kestrava/algorithms/LogCategories.h>

#include <string>

namespace Kestrava {

class SharedImageSet;

class CreateStereoSharedImageSetAlgorithm : public Algorithm
{
public:
	/// The algorithm reads the sets without owning them; they must outlive it.
	CreateStereoSharedImageSetAlgorithm(SharedImageSet* left, SharedImageSet* right);
	~CreateStereoSharedImageSetAlgorithm() override;

	/// True for two image sets (left, right), never null, with the same
	/// number (> 0) of images, every image present. With `algorithm` not
	/// null, a new algorithm on them is put there (owned by the caller).
	static bool createCompatible(const DataList& data, Algorithm** algorithm);
	/// Why createCompatible refuses `data`, with what to pass instead; ""
	/// when it accepts it.
	static std::string refusal(const DataList& data);

	std::string name() const override { return "Create Stereo Image Set"; }
	const char* logCategory() const override { return LogCategory::Stereo; }

	/// Status 0 with one StereoSharedImageSet output; InvalidInput when the
	/// sets no longer fit (see createCompatible).
	void compute() override;

private:
	SharedImageSet* m_left;
	SharedImageSet* m_right;
};

}    // namespace Kestrava
