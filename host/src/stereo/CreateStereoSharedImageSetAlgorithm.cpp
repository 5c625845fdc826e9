/*
 * Pairs a left and a right image set into one stereo image set. createCompatible and refusal
 * accept exactly two data items and pass them to StereoDetail::unpairedReason, where an empty
 * reason means they can be paired. compute repeats that check on the stored pointers inside
 * runGuarded, then outputs a stereo set built from new SharedImageSet objects made from the two
 * inputs.
 */
#include "StereoDetail.h"

#include <kestrava/algorithms/stereo/CreateStereoSharedImageSetAlgorithm.h>

namespace Kestrava {

CreateStereoSharedImageSetAlgorithm::CreateStereoSharedImageSetAlgorithm(SharedImageSet* left, SharedImageSet* right)
	: m_left(left)
	, m_right(right)
{
}

CreateStereoSharedImageSetAlgorithm::~CreateStereoSharedImageSetAlgorithm() = default;

bool CreateStereoSharedImageSetAlgorithm::createCompatible(const DataList& data, Algorithm** algorithm)
{
	// Any non-empty refusal means no algorithm is made, so the static_casts below only ever see a
	// pair that passed the checks.
	if (!refusal(data).empty())
		return false;
	if (algorithm)
		*algorithm = new CreateStereoSharedImageSetAlgorithm(static_cast<SharedImageSet*>(data[0]),
															 static_cast<SharedImageSet*>(data[1]));
	return true;
}

std::string CreateStereoSharedImageSetAlgorithm::refusal(const DataList& data)
{
	if (data.size() != 2)
		return "a stereo image set is made of two image sets, the left and the right one";
	return StereoDetail::unpairedReason(dynamic_cast<SharedImageSet*>(data[0]), dynamic_cast<SharedImageSet*>(data[1]));
}

void CreateStereoSharedImageSetAlgorithm::compute()
{
	m_output = OwningDataList();
	runGuarded("creating a stereo image set", [this] {
		// A failed check throws inside runGuarded, so no output is added.
		if (const std::string reason = StereoDetail::unpairedReason(m_left, m_right); !reason.empty())
			throw std::invalid_argument(reason);
		// The stereo set is given SharedImageSet objects it owns, made from the inputs, because
		// the inputs are held only as raw pointers.
		addOutput(std::make_unique<StereoSharedImageSet>(std::make_shared<SharedImageSet>(*m_left),
														 std::make_shared<SharedImageSet>(*m_right)));
	});
}

}    // namespace Kestrava
