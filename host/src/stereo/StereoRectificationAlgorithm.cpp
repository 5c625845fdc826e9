/*
 * Rectifies a calibrated stereo pair of image sets, given either as two sets or as one stereo set,
 * and outputs the rectified images with the rectified rig written onto them. createCompatible and
 * refusal accept the same two layouts. compute passes the inputs to rectifySets, which computes
 * the rectification once and then remaps every pair with it.
 */
#include "StereoDetail.h"

#include <kestrava/algorithms/stereo/StereoRectificationAlgorithm.h>

namespace Kestrava {

StereoRectificationAlgorithm::StereoRectificationAlgorithm(SharedImageSet* left, SharedImageSet* right)
	: m_left(left)
	, m_right(right)
{
}

StereoRectificationAlgorithm::StereoRectificationAlgorithm(StereoSharedImageSet* stereo)
	: m_stereo(stereo)
{
}

StereoRectificationAlgorithm::~StereoRectificationAlgorithm() = default;

bool StereoRectificationAlgorithm::createCompatible(const DataList& data, Algorithm** algorithm)
{
	if (data.size() == 2)
	{
		auto* left = dynamic_cast<SharedImageSet*>(data[0]);
		auto* right = dynamic_cast<SharedImageSet*>(data[1]);
		// Plain sets are passed a second time in place of a stereo set.
		if (!left || !right || !StereoDetail::rectifiableRig(*left, *right, *left, *right))
			return false;
		if (algorithm)
			*algorithm = new StereoRectificationAlgorithm(left, right);
		return true;
	}
	if (data.size() == 1)
	{
		auto* stereo = dynamic_cast<StereoSharedImageSet*>(data[0]);
		if (!stereo || !StereoDetail::rectifiableRig(*stereo->leftImageSet(), *stereo->rightImageSet(), *stereo))
			return false;
		if (algorithm)
			*algorithm = new StereoRectificationAlgorithm(stereo);
		return true;
	}
	return false;
}

std::string StereoRectificationAlgorithm::refusal(const DataList& data)
{
	// Reusing createCompatible with a null output keeps the accepted cases identical between the
	// two methods.
	if (createCompatible(data, nullptr))
		return "";
	auto* stereo = data.size() == 1 ? dynamic_cast<StereoSharedImageSet*>(data[0]) : nullptr;
	const SharedImageSet* left = stereo ? stereo->leftImageSet().get()
							   : data.size() == 2 ? dynamic_cast<SharedImageSet*>(data[0])
												  : nullptr;
	const SharedImageSet* right = stereo ? stereo->rightImageSet().get()
								: data.size() == 2 ? dynamic_cast<SharedImageSet*>(data[1])
												   : nullptr;
	if (!left || !right)
		return "rectification takes a left and a right image set, or a stereo image set";
	const std::string reason = StereoDetail::unrectifiableReason(*left, *right, stereo);
	// This generic message is the fallback when no specific reason is found.
	return reason.empty() ? "the inputs are not a calibrated stereo pair of image sets of one size" : reason;
}

void StereoRectificationAlgorithm::compute()
{
	// Outputs from an earlier run are cleared before this one starts.
	m_output = OwningDataList();
	runGuarded("stereo rectification", [this] {
		if (m_stereo)
			rectifySets(*m_stereo->leftImageSet(), *m_stereo->rightImageSet());
		else if (m_left && m_right)
			rectifySets(*m_left, *m_right);
		else
			throw std::invalid_argument("no input");
	});
}

void StereoRectificationAlgorithm::rectifySets(const SharedImageSet& left, const SharedImageSet& right)
{
	const auto rig = m_stereo ? StereoDetail::rectifiableRig(left, right, *m_stereo)
							  : StereoDetail::rectifiableRig(left, right, left, right);
	if (!rig)
		throw std::invalid_argument("the inputs are not a calibrated stereo pair of image sets of one image size");
	m_rectification.compute(*rig, p_alpha, p_zeroDisparityDepth);

	auto leftOut = StereoDetail::emptyCopy(left);
	auto rightOut = StereoDetail::emptyCopy(right);
	// The count comes from the left set, and the right set is indexed with the same i.
	for (int i = 0; i < left.size(); ++i)
	{
		leftOut->add(m_rectification.remap(*left.get(i), StereoRectification::Left));
		rightOut->add(m_rectification.remap(*right.get(i), StereoRectification::Right));
	}
	const StereoCalibration::Rig& rectified = m_rectification.rectifiedRig();
	if (!m_stereo)
	{
		StereoCalibration::writeRig(*leftOut, *rightOut, rectified);
		addOutput(std::move(leftOut));
		addOutput(std::move(rightOut));
		return;
	}
	auto stereo = std::make_unique<StereoSharedImageSet>(std::shared_ptr<SharedImageSet>(std::move(leftOut)),
														 std::shared_ptr<SharedImageSet>(std::move(rightOut)));
	// Only the Data base is assigned, so the new set keeps its own rectified left and right sets.
	// writeRig comes after this, so the copied data cannot replace the rectified rig.
	static_cast<Data&>(*stereo) = static_cast<const Data&>(*m_stereo);    // name, transform, components
	StereoCalibration::writeRig(*stereo, rectified);
	addOutput(std::move(stereo));
}

}    // namespace Kestrava
