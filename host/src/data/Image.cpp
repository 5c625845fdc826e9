#include <kestrava/data/Image.h>

#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

namespace Kestrava {

int pixelTypeSize(int typeCode)
{
	switch (typeCode)
	{
	case static_cast<int>(PixelType::Byte):
	case static_cast<int>(PixelType::UByte):
		return 1;
	case static_cast<int>(PixelType::Short):
	case static_cast<int>(PixelType::UShort):
	case static_cast<int>(PixelType::HFloat):
		return 2;
	case static_cast<int>(PixelType::Int):
	case static_cast<int>(PixelType::UInt):
	case static_cast<int>(PixelType::Float):
		return 4;
	case static_cast<int>(PixelType::Double):
		return 8;
	default:
		return 0;
	}
}

const char* pixelTypeName(int typeCode)
{
	switch (typeCode)
	{
	case static_cast<int>(PixelType::Byte): return "BYTE";
	case static_cast<int>(PixelType::UByte): return "UBYTE";
	case static_cast<int>(PixelType::Short): return "SHORT";
	case static_cast<int>(PixelType::UShort): return "USHORT";
	case static_cast<int>(PixelType::Int): return "INT";
	case static_cast<int>(PixelType::UInt): return "UINT";
	case static_cast<int>(PixelType::Float): return "FLOAT";
	case static_cast<int>(PixelType::Double): return "DOUBLE";
	case static_cast<int>(PixelType::HFloat): return "HFLOAT";
	default: return "Unknown";
	}
}

namespace {
/// Bytes of an image of the given layout; throws for unknown types,
/// non-positive sizes and sizes that do not fit in memory.
size_t checkedByteSize(PixelType type, int width, int height, int slices, int channels)
{
	const int elementSize = pixelTypeSize(static_cast<int>(type));
	if (elementSize == 0)
		throw std::invalid_argument("Unknown pixel type " + std::to_string(static_cast<int>(type)));
	if (width <= 0 || height <= 0 || slices <= 0 || channels <= 0)
		throw std::invalid_argument("Image sizes must be positive (width " + std::to_string(width) + ", height " +
									std::to_string(height) + ", slices " + std::to_string(slices) + ", channels " +
									std::to_string(channels) + ")");
	size_t bytes = static_cast<size_t>(elementSize);
	for (int n : {width, height, slices, channels})
	{
		if (bytes > std::numeric_limits<size_t>::max() / static_cast<size_t>(n))
			throw std::invalid_argument("Image is too large");
		bytes *= static_cast<size_t>(n);
	}
	// leave room for the ptrdiff_t arithmetic of the libraries that read the buffer
	if (bytes > static_cast<size_t>(std::numeric_limits<std::ptrdiff_t>::max()))
		throw std::invalid_argument("Image is too large");
	return bytes;
}

std::shared_ptr<uint8_t> allocate(size_t bytes, bool zero)
{
	uint8_t* p = zero ? new uint8_t[bytes]() : new uint8_t[bytes];
	return std::shared_ptr<uint8_t>(p, std::default_delete<uint8_t[]>());
}
}    // namespace

Image::Image(PixelType type, int width, int height, int slices, int channels)
	: m_type(type)
	, m_width(width)
	, m_height(height)
	, m_slices(slices)
	, m_channels(channels)
	, m_bytes(checkedByteSize(type, width, height, slices, channels))
	, m_buffer(allocate(m_bytes, true))
{
}

Image::Image(PixelType type, int width, int height, int slices, int channels, Uninitialized)
	: m_type(type)
	, m_width(width)
	, m_height(height)
	, m_slices(slices)
	, m_channels(channels)
	, m_bytes(checkedByteSize(type, width, height, slices, channels))
	, m_buffer(allocate(m_bytes, false))
{
}

Image::Image(const Image& other)
	: m_type(other.m_type)
	, m_width(other.m_width)
	, m_height(other.m_height)
	, m_slices(other.m_slices)
	, m_channels(other.m_channels)
	, m_bytes(other.m_bytes)
	, m_buffer(allocate(other.m_bytes, false))
	, m_spacing(other.m_spacing)
	, m_metric(other.m_metric)
{
	std::memcpy(m_buffer.get(), other.m_buffer.get(), m_bytes);
}

}    // namespace Kestrava
