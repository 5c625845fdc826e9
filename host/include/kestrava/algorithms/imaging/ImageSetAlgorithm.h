#pragma once
// Base of the host algorithms that work image by image on one image set.

#include <kestrava/algorithms/Algorithm.h>
#include <kestrava/algorithms/LogCategories.h>
#include <kestrava/data/SharedImageSet.h>

#include <string>

namespace Kestrava {

class ImageSetAlgorithm : public Algorithm
{
public:
	const char* logCategory() const override { return LogCategory::Imaging; }

	/// True when `data` holds exactly one image set with at least one image,
	/// every image present, single-slice and of a pixel type OpenCV holds.
	static bool acceptsImageSet(const DataList& data);
	/// Why acceptsImageSet refuses `data`, with what to pass instead; "" when
	/// it takes it.
	static std::string refusal(const DataList& data);

	/// createCompatible of a subclass A built on the set alone.
	template <typename A>
	static bool createCompatibleFor(const DataList& data, Algorithm** algorithm)
	{
		if (!acceptsImageSet(data))
			return false;
		if (algorithm)
			*algorithm = new A(static_cast<SharedImageSet*>(data[0]));
		return true;
	}

protected:
	/// The set must pass acceptsImageSet and outlive the algorithm.
	explicit ImageSetAlgorithm(SharedImageSet* images)
		: m_images(images)
	{
	}

	SharedImageSet* m_images;
};

}    // namespace Kestrava
