#include "StereoDetail.h"

#include <kestrava/algorithms/stereo/CreateStereoSharedImageSetAlgorithm.h>

namespace Kestrava {

namespace {
bool pairable(const SharedImageSet* left, const SharedImageSet* right)
{
	if (!left || !right || left->size() <= 0 || left->size() != right->size())
		return false;
	for (int i = 0; i < left->size(); ++i)
		if (!left->get(i) || !right->get(i))
			return false;
	return true;
}
}    // namespace

CreateStereoSharedImageSetAlgorithm::CreateStereoSharedImageSetAlgorithm(SharedImageSet* left, SharedImageSet* right)
	: m_left(left)
	, m_right(right)
{
}

CreateStereoSharedImageSetAlgorithm::~CreateStereoSharedImageSetAlgorithm() = default;

bool CreateStereoSharedImageSetAlgorithm::createCompatible(const DataList& data, Algorithm** algorithm)
{
	if (data.size() != 2)
		return false;
	auto* left = dynamic_cast<SharedImageSet*>(data[0]);
	auto* right = dynamic_cast<SharedImageSet*>(data[1]);
	if (!pairable(left, right))
		return false;
	if (algorithm)
		*algorithm = new CreateStereoSharedImageSetAlgorithm(left, right);
	return true;
}

void CreateStereoSharedImageSetAlgorithm::compute()
{
	m_output = OwningDataList();
	runGuarded("creating a stereo image set", [this] {
		if (!pairable(m_left, m_right))
			throw std::invalid_argument("two image sets of the same size are needed");
		addOutput(std::make_unique<StereoSharedImageSet>(std::make_shared<SharedImageSet>(*m_left),
														 std::make_shared<SharedImageSet>(*m_right)));
	});
}

}    // namespace Kestrava
