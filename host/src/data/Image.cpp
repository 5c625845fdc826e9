#include <kestrava/data/Image.h>

#include "HugePages.h"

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

/// A large buffer: a plain malloc block with room to start on a huge-page
/// boundary. Aligning by hand rather than with posix_memalign keeps the
/// allocator's usual reuse of freed blocks: its aligned blocks are always
/// mapped afresh, so every image would pay its page faults again.
std::shared_ptr<uint8_t> allocateLarge(size_t bytes)
{
	constexpr size_t kHugePageBytes = HugePages::kPageBytes;
	if (bytes > std::numeric_limits<size_t>::max() - kHugePageBytes)
		throw std::bad_alloc();
	void* block = std::malloc(bytes + kHugePageBytes);
	if (!block)
		throw std::bad_alloc();
	const uintptr_t address = reinterpret_cast<uintptr_t>(block);
	auto* aligned = reinterpret_cast<uint8_t*>((address + kHugePageBytes - 1) & ~(uintptr_t(kHugePageBytes) - 1));
	HugePages::advise(aligned, bytes);
	// the aliasing constructor: the handle points at the aligned start and frees the block
	std::shared_ptr<void> owner(block, [](void* q) { std::free(q); });
	return std::shared_ptr<uint8_t>(owner, aligned);
}

std::shared_ptr<uint8_t> allocateSmall(size_t bytes)
{
	void* p = nullptr;
	if (posix_memalign(&p, kSmallBufferAlignment, bytes) != 0)
		throw std::bad_alloc();
	return std::shared_ptr<uint8_t>(static_cast<uint8_t*>(p), [](uint8_t* q) { std::free(q); });
}

std::shared_ptr<uint8_t> allocate(size_t bytes, bool zero)
{
	std::shared_ptr<uint8_t> buffer = bytes >= HugePages::kBufferBytes ? allocateLarge(bytes) : allocateSmall(bytes);
	if (zero)
		std::memset(buffer.get(), 0, bytes);
	return buffer;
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
