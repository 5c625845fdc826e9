#pragma once
// Images: a pixel buffer with its descriptor (type, size, channels, spacing).

#include <Eigen/Core>

#include <cstdint>
#include <memory>
#include <string>

namespace Kestrava {

/// Pixel types, numbered as the graphics library constants they mirror.
enum class PixelType : int
{
	Byte = 5120,
	UByte = 5121,
	Short = 5122,
	UShort = 5123,
	Int = 5124,
	UInt = 5125,
	Float = 5126,
	Double = 5130,
	HFloat = 5131,
};

/// Size in bytes of one element of `type`; 0 for an unknown code.
int pixelTypeSize(int typeCode);
/// Upper-case name of a pixel type ("UBYTE", ...); "Unknown" for other codes.
const char* pixelTypeName(int typeCode);
/// "uint8", "float32"...: the NumPy name of a pixel type, for messages to
/// Python users.
const char* numpyTypeName(PixelType type);

/// An image in memory: width x height x slices pixels of `channels`
/// interleaved elements, rows contiguous, no padding.
class Image
{
public:
	/// A zero-filled image. Throws std::invalid_argument for an unknown
	/// type, non-positive sizes or a buffer size that would overflow.
	Image(PixelType type, int width, int height, int slices, int channels);
	/// Marks the constructor that leaves the pixels for the caller to fill,
	/// to spare a pass of zeroes over a buffer that is written at once.
	struct Uninitialized
	{
	};
	Image(PixelType type, int width, int height, int slices, int channels, Uninitialized);
	Image(const Image& other);    // deep copy of the pixels
	Image& operator=(const Image&) = delete;

	PixelType pixelType() const { return m_type; }
	int typeCode() const { return static_cast<int>(m_type); }
	int width() const { return m_width; }
	int height() const { return m_height; }
	int slices() const { return m_slices; }
	int channels() const { return m_channels; }
	int elementSize() const { return pixelTypeSize(typeCode()); }
	size_t byteSize() const { return m_bytes; }

	void* data() { return m_buffer.get(); }
	const void* data() const { return m_buffer.get(); }
	/// Shared handle on the buffer, to keep it alive while others view it.
	std::shared_ptr<uint8_t> buffer() const { return m_buffer; }

	/// Physical size of a pixel along x, y and z.
	const Eigen::Vector3d& spacing() const { return m_spacing; }
	void setSpacing(const Eigen::Vector3d& s) { m_spacing = s; }
	/// True when the spacing is in millimetres, false when in pixels.
	bool isMetric() const { return m_metric; }
	void setMetric(bool metric) { m_metric = metric; }

private:
	PixelType m_type;
	int m_width, m_height, m_slices, m_channels;
	size_t m_bytes = 0;
	std::shared_ptr<uint8_t> m_buffer;
	Eigen::Vector3d m_spacing = Eigen::Vector3d::Ones();
	bool m_metric = false;
};

/// "a 640x480 image of 3 channels of float64 values", "a 64x64x8 volume of 1
/// channel of uint8 values": what an image is, for messages that say why it
/// is refused.
std::string imageDescription(const Image& image);

/// An image that may be shared by several image sets.
class SharedImage
{
public:
	explicit SharedImage(std::shared_ptr<Image> image)
		: m_image(std::move(image))
	{
	}
	/// The image, or null.
	Image* img() const { return m_image.get(); }
	const std::shared_ptr<Image>& image() const { return m_image; }

private:
	std::shared_ptr<Image> m_image;
};

}    // namespace Kestrava
