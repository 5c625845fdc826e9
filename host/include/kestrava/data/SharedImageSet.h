#pragma once
// SharedImageSet: an ordered set of shared images, the usual algorithm input
// and output. A copy shares the images with its source.

#include <kestrava/core/Properties.h>
#include <kestrava/core/Signal.h>
#include <kestrava/data/Data.h>
#include <kestrava/data/Image.h>

#include <memory>
#include <string>
#include <vector>

namespace Kestrava {

class SharedImageSet
	: public Data
	, public SignalReceiver
{
public:
	SharedImageSet() = default;
	SharedImageSet(const SharedImageSet& other) = default;
	SharedImageSet& operator=(const SharedImageSet&) = default;
	~SharedImageSet() override = default;

	Kind kind() const override { return ImageSet; }

	virtual int size() const { return static_cast<int>(m_images.size()); }
	/// The image at `i`, or null when `i` is out of range or the slot is empty.
	SharedImage* get(int i) const;
	std::shared_ptr<SharedImage> getShared(int i) const;

	void add(std::shared_ptr<SharedImage> image) { m_images.push_back(std::move(image)); }
	/// Removes the image at `i`; false when out of range.
	bool remove(int i);
	void clear() { m_images.clear(); }
	const std::vector<std::shared_ptr<SharedImage>>& images() const { return m_images; }

	Properties& properties() { return m_properties; }
	const Properties& properties() const { return m_properties; }

	/// Modality of the images (Data::Modality).
	Modality modality() const { return m_modality; }
	void setModality(Modality m) { m_modality = m; }

private:
	std::vector<std::shared_ptr<SharedImage>> m_images;
	Properties m_properties;
	Modality m_modality = Undefined;
};

/// Why `images` is not a set of images that `takes` each takes (at least one
/// unless `emptyTaken`), with what to pass instead: `taken` says which images
/// are taken ("2D uint8 images with 1 (grey) or 3 (RGB) channels"); "" when it
/// is. For the refusals of algorithms that read one image set.
std::string imageSetRefusal(const SharedImageSet* images, bool emptyTaken, const char* taken,
							bool (*takes)(const Image&));

/// A left and a right image taken at the same time. Both are always present.
class StereoImage
{
public:
	/// Throws std::invalid_argument when either image is null: every user of
	/// a pair (the sets, the text forms, the algorithms) relies on both.
	StereoImage(std::shared_ptr<SharedImage> left, std::shared_ptr<SharedImage> right);
	const std::shared_ptr<SharedImage>& left() const { return m_left; }
	const std::shared_ptr<SharedImage>& right() const { return m_right; }

private:
	std::shared_ptr<SharedImage> m_left, m_right;
};

/// Base of data objects made of other data objects.
class CompoundData
{
public:
	CompoundData() = default;
	// A copy starts with fresh, unconnected signals.
	CompoundData(const CompoundData&) {}
	CompoundData& operator=(const CompoundData&) { return *this; }
	virtual ~CompoundData() = default;
	/// The data objects this one is made of.
	virtual std::vector<Data*> parts() const = 0;

	SignalImpl<false, Data*> signalPartAdded;
	SignalImpl<false, Data*> signalPartRemoved;
	SignalImpl<false, Data*> signalPartChanged;
};

/// A pair of image sets for the left and the right camera.
class StereoSharedImageSet
	: public CompoundData
	, public Data
{
public:
	/// Two new, empty image sets.
	StereoSharedImageSet();
	/// Pairs two sets; a null set is replaced by an empty one.
	StereoSharedImageSet(std::shared_ptr<SharedImageSet> left, std::shared_ptr<SharedImageSet> right);
	StereoSharedImageSet(const StereoSharedImageSet& other);
	~StereoSharedImageSet() override = default;

	Kind kind() const override { return StereoImageSet; }
	std::vector<Data*> parts() const override;

	/// The number of images of the left set (0 when there is no left set).
	int size() const { return m_left ? m_left->size() : 0; }
	std::shared_ptr<SharedImageSet> leftImageSet() const { return m_left; }
	std::shared_ptr<SharedImageSet> rightImageSet() const { return m_right; }

	/// Appends the two images of `image` to the left and the right set (the
	/// images are shared, not copied).
	void add(const StereoImage& image);
	/// Appends every pair in order. Throws std::invalid_argument, and appends
	/// nothing, when an entry is null.
	void add(const std::vector<std::shared_ptr<StereoImage>>& images);
	/// The pair at `i`, or null when `i` is negative or not below the size of
	/// both sets (which Python can resize independently).
	std::shared_ptr<StereoImage> get(int i) const;

private:
	std::shared_ptr<SharedImageSet> m_left, m_right;
};

}    // namespace Kestrava
