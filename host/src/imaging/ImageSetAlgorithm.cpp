#include <kestrava/algorithms/imaging/ImageSetAlgorithm.h>

#include <kestrava/algorithms/imaging/ImageOpenCV.h>

namespace Kestrava {

bool ImageSetAlgorithm::acceptsImageSet(const DataList& data)
{
	if (data.size() != 1)
		return false;
	const auto* set = dynamic_cast<const SharedImageSet*>(data[0]);
	if (!set || set->size() == 0)
		return false;
	for (int i = 0; i < set->size(); ++i)
	{
		const SharedImage* shared = set->get(i);
		const Image* image = shared ? shared->img() : nullptr;
		if (!image || image->slices() != 1 || ImageOpenCV::depthOf(image->pixelType()) < 0 || image->channels() > 4)
			return false;
	}
	return true;
}

}    // namespace Kestrava
