#include <kestrava/data/Image.h>

#include <kestrava/core/HugePages.h>

#include <kestrava/core/String.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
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

const char* numpyTypeName(PixelType type)
{
	switch (type)
	{
	case PixelType::Byte: return "int8";
	case PixelType::UByte: return "uint8";
	case PixelType::Short: return "int16";
	case PixelType::UShort: return "uint16";
	case PixelType::Int: return "int32";
	case PixelType::UInt: return "uint32";
	case PixelType::Float: return "float32";
	case PixelType::Double: return "float64";
	case PixelType::HFloat: return "float16";
	}
	return "unknown";
}

std::string imageDescription(const Image& image)
{
	std::string extent = std::to_string(image.width()) + "x" + std::to_string(image.height());
	const bool volume = image.slices() != 1;
	if (volume)
		extent += "x" + std::to_string(image.slices());
	return "a " + extent + (volume ? " volume of " : " image of ") + String::countOf(image.channels(), "channel") +
		   " of " + numpyTypeName(image.pixelType()) + " values";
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

// Buffers from HugePages::kBufferBytes on start on a huge-page boundary and
// carry the kernel's hint to back them with transparent huge pages: a 1080p
// colour image then costs a handful of page faults instead of about 1500.
constexpr size_t kSmallBufferAlignment = 64;    // a cache line, for vector loads

/// A buffer of `bytes` in a plain malloc block with room to start on a huge
/// page (large buffers) or a cache line (the others). Aligning by hand rather
/// than with posix_memalign keeps the allocator's reuse of freed blocks:
/// posix_memalign asks the allocator for more than the block it hands out, so
/// a block freed leaves a hole a little too small for the next image of the
/// same size, and once the allocator maps blocks of that size on their own
/// (which it decides by the size of the last one freed) every request is
/// mapped afresh: every image would pay its page faults again.
std::shared_ptr<uint8_t> allocate(size_t bytes)
{
	const bool large = bytes >= HugePages::kBufferBytes;
	const size_t alignment = large ? HugePages::kPageBytes : kSmallBufferAlignment;
	if (bytes > std::numeric_limits<size_t>::max() - alignment)
		throw std::bad_alloc();
	void* block = std::malloc(bytes + alignment);
	if (!block)
		throw std::bad_alloc();
	const uintptr_t address = reinterpret_cast<uintptr_t>(block);
	auto* aligned = reinterpret_cast<uint8_t*>((address + alignment - 1) & ~(uintptr_t(alignment) - 1));
	if (large)
		HugePages::advise(aligned, bytes);
	// the aliasing constructor: the handle points at the aligned start and frees the block
	std::shared_ptr<void> owner(block, [](void* q) { std::free(q); });
	return std::shared_ptr<uint8_t>(owner, aligned);
}
}    // namespace

Image::Image(PixelType type, int width, int height, int slices, int channels)
	: Image(type, width, height, slices, channels, Uninitialized{})
{
	std::memset(m_buffer.get(), 0, m_bytes);
}

Image::Image(PixelType type, int width, int height, int slices, int channels, Uninitialized)
	: m_type(type)
	, m_width(width)
	, m_height(height)
	, m_slices(slices)
	, m_channels(channels)
	, m_bytes(checkedByteSize(type, width, height, slices, channels))
	, m_buffer(allocate(m_bytes))
{
}

Image::Image(const Image& other)
	: Image(other.m_type, other.m_width, other.m_height, other.m_slices, other.m_channels, Uninitialized{})
{
	m_spacing = other.m_spacing;
	m_metric = other.m_metric;
	std::memcpy(m_buffer.get(), other.m_buffer.get(), m_bytes);
}

}    // namespace Kestrava
