/*
 * Gives indexed access to the images of a set, where out-of-range indices give null or false
 * rather than throwing. A stereo set pairs the i-th images of its left and right sets.
 * imageSetRefusal explains why an image set cannot be used, or returns an empty string when it
 * can.
 */
#include <kestrava/data/SharedImageSet.h>

#include <stdexcept>

namespace Kestrava {

SharedImage* SharedImageSet::get(int i) const
{
	if (i < 0 || i >= static_cast<int>(m_images.size()))
		return nullptr;
	return m_images[static_cast<size_t>(i)].get();
}

std::shared_ptr<SharedImage> SharedImageSet::getShared(int i) const
{
	if (i < 0 || i >= static_cast<int>(m_images.size()))
		return nullptr;
	return m_images[static_cast<size_t>(i)];
}

bool SharedImageSet::remove(int i)
{
	if (i < 0 || i >= static_cast<int>(m_images.size()))
		return false;
	m_images.erase(m_images.begin() + i);
	return true;
}

StereoImage::StereoImage(std::shared_ptr<SharedImage> left, std::shared_ptr<SharedImage> right)
	: m_left(std::move(left))
	, m_right(std::move(right))
{
	// Both halves are required; a stereo image is never half-built.
	if (!m_left || !m_right)
		throw std::invalid_argument("A stereo image needs both a left and a right image");
}

StereoSharedImageSet::StereoSharedImageSet()
	: m_left(std::make_shared<SharedImageSet>())
	, m_right(std::make_shared<SharedImageSet>())
{
}

// A null set is replaced by an empty one, so both constructors leave both sides present.
StereoSharedImageSet::StereoSharedImageSet(std::shared_ptr<SharedImageSet> left, std::shared_ptr<SharedImageSet> right)
	: m_left(left ? std::move(left) : std::make_shared<SharedImageSet>())
	, m_right(right ? std::move(right) : std::make_shared<SharedImageSet>())
{
}

// The copy shares both image sets and starts with fresh part signals.
StereoSharedImageSet::StereoSharedImageSet(const StereoSharedImageSet& other)
	: CompoundData()
	, Data(other)
	, m_left(other.m_left)
	, m_right(other.m_right)
{
}

std::vector<Data*> StereoSharedImageSet::parts() const
{
	return {m_left.get(), m_right.get()};
}

void StereoSharedImageSet::add(const StereoImage& image)
{
	// A missing side is recreated empty before the pair is added.
	if (!m_left)
		m_left = std::make_shared<SharedImageSet>();
	if (!m_right)
		m_right = std::make_shared<SharedImageSet>();
	m_left->add(image.left());
	m_right->add(image.right());
}

void StereoSharedImageSet::add(const std::vector<std::shared_ptr<StereoImage>>& images)
{
	// Every entry is checked before any is added, so a null entry leaves both sets untouched.
	for (const auto& image : images)
		if (!image)
			throw std::invalid_argument("A list of stereo images must not hold None");
	for (const auto& image : images)
		add(*image);
}

std::shared_ptr<StereoImage> StereoSharedImageSet::get(int i) const
{
	// The index must exist on both sides: with 3 left and 2 right images, index 2 gives null. Each
	// call builds a new pair that shares the two images.
	if (!m_left || !m_right || i < 0 || i >= m_left->size() || i >= m_right->size())
		return nullptr;
	return std::make_shared<StereoImage>(m_left->getShared(i), m_right->getShared(i));
}

std::string imageSetRefusal(const SharedImageSet* images, bool emptyTaken, const char* taken,
							bool (*takes)(const Image&))
{
	if (!images)
		return std::string("the image set is missing: pass a set of ") + taken;
	// The checks run in a fixed order: a missing set, then an empty set (unless emptyTaken), then
	// each image in turn. Only the first problem found is reported.
	if (images->size() == 0 && !emptyTaken)
		return std::string("the image set holds no images: pass one or more ") + taken;
	for (int i = 0; i < images->size(); ++i)
	{
		const SharedImage* shared = images->get(i);
		const Image* image = shared ? shared->img() : nullptr;
		if (!image)
			return "image " + std::to_string(i) + " is missing";
		// The message names the image's layout from imageDescription next to what `taken` says is
		// accepted.
		if (!takes(*image))
			return "image " + std::to_string(i) + " is " + imageDescription(*image) + ": pass " + taken +
				   "; convert the images first";
	}
	return "";
}

}    // namespace Kestrava
