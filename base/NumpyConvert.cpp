/*
 * Converts between NumPy arrays and the host's images, point vectors and triangle indices. Images
 * come in through imageFromArray and imagesFromStack: the dtype picks the pixel type, an
 * uninitialized Image of the array's shape is allocated, and the elements are copied by one memcpy
 * or one numpy.copyto. Images go out through imageView, a read-only array whose capsule shares
 * ownership of the pixel buffer. Points and triangles pass through checkRowsOf3 and alignedArray,
 * then through a chain of typed copy helpers that each accept exactly one dtype. arrayFromVectors
 * and arrayFromIndices always build new arrays.
 */
#include "NumpyConvert.h"

#include <kestrava/data/PointBuffers.h>

#include <climits>
#include <cstring>
#include <sstream>
#include <type_traits>

namespace Kestrava {
namespace BasePython {

// Follows NumPy's tuple text: "(5,)" for a 1-D array, "(2, 3)" for 2-D, and "()" for 0-D.
std::string shapeText(const py::array& array)
{
	std::ostringstream out;
	out << "(";
	for (py::ssize_t i = 0; i < array.ndim(); ++i)
		out << (i ? ", " : "") << array.shape(i);
	out << (array.ndim() == 1 ? ",)" : ")");
	return out.str();
}

// The unchecked accessors and memcpy below read elements at their natural alignment. An unaligned
// array is therefore replaced by its NumPy copy; an aligned one is returned without copying.
py::array alignedArray(const py::array& array)
{
	if (array.flags() & py::detail::npy_api::NPY_ARRAY_ALIGNED_)
		return array;
	return py::array(array.attr("copy")());
}

namespace {

// point arrays go in and out as whole blocks of bytes
static_assert(sizeof(Eigen::Vector3d) == 3 * sizeof(double), "a vector must be three packed doubles");

std::string dtypeText(const py::array& array)
{
	return py::str(array.dtype()).cast<std::string>();
}

/// Whether `array` holds elements of exactly T (native byte order).
template <typename T>
bool holds(const py::array& array)
{
	// No dtype conversion happens here: an int64 array is not taken as int32. The callers rely on
	// this when they try one type after another.
	return py::isinstance<py::array_t<T>>(array);
}

// float16 is named by string for lack of a C++ type. UInt and HFloat are never produced by
// pixelTypeOf, so they reach Python only from images made elsewhere. The throw covers values
// outside the listed enumerators.
py::dtype dtypeOf(PixelType type)
{
	switch (type)
	{
	case PixelType::Byte: return py::dtype::of<int8_t>();
	case PixelType::UByte: return py::dtype::of<uint8_t>();
	case PixelType::Short: return py::dtype::of<int16_t>();
	case PixelType::UShort: return py::dtype::of<uint16_t>();
	case PixelType::Int: return py::dtype::of<int32_t>();
	case PixelType::UInt: return py::dtype::of<uint32_t>();
	case PixelType::Float: return py::dtype::of<float>();
	case PixelType::Double: return py::dtype::of<double>();
	case PixelType::HFloat: return py::dtype("float16");
	}
	throw std::invalid_argument("Unknown pixel type " + std::to_string(static_cast<int>(type)));
}

/// Keeps a pixel buffer alive for as long as a NumPy array refers to it.
py::capsule bufferOwner(const std::shared_ptr<uint8_t>& buffer)
{
	// The capsule owns a heap copy of the shared_ptr, adding one owner to the buffer. When NumPy
	// frees the array, the capsule deletes that copy, so the pixels stay valid even if the Image
	// itself is gone first.
	return py::capsule(new std::shared_ptr<uint8_t>(buffer),
					   [](void* p) { delete static_cast<std::shared_ptr<uint8_t>*>(p); });
}

// Axes of size one are dropped for slices and channels. A 640x480 image with 3 channels gives
// (480, 640, 3), and a 10-slice single-channel volume of that size gives (10, 480, 640).
std::vector<py::ssize_t> imageShape(const Image& image)
{
	std::vector<py::ssize_t> shape;
	if (image.slices() > 1)
		shape.push_back(image.slices());
	shape.push_back(image.height());
	shape.push_back(image.width());
	if (image.channels() > 1)
		shape.push_back(image.channels());
	return shape;
}

/// Writable view of an image's pixels in the layout of `source` (for copying in).
py::array writableView(Image& image, const std::vector<py::ssize_t>& shape)
{
	// The shape comes from the source, so numpy.copyto sees matching shapes and no broadcasting
	// takes place.
	return py::array(dtypeOf(image.pixelType()), shape, image.data(), bufferOwner(image.buffer()));
}

/// Copies the elements of `source` into `image`, whose layout matches it:
/// one memcpy for C-contiguous arrays, one strided copy by NumPy otherwise.
void copyInto(const py::array& source, Image& image)
{
	// A C-contiguous source has the image's own row-major byte layout. This holds because
	// imageFromArray gave the image the array's dtype and dimensions, so byteSize bytes copy
	// straight across. Transposed or sliced views are copied element by element by numpy.copyto
	// instead.
	if (source.flags() & py::array::c_style)
	{
		std::memcpy(image.data(), source.data(), image.byteSize());
		return;
	}
	std::vector<py::ssize_t> shape(source.shape(), source.shape() + source.ndim());
	py::module_::import("numpy").attr("copyto")(writableView(image, shape), source);
}

// Dimensions above INT_MAX are refused before any allocation, since the Image takes int sizes.
int checkedSize(py::ssize_t n, const char* what, const py::array& array)
{
	if (n > INT_MAX)
		throw py::value_error(std::string(what) + ": the array of shape " + shapeText(array) + " is too large for an image");
	return static_cast<int>(n);
}

template <typename T>
bool copyRows(const py::array& array, std::vector<Eigen::Vector3d>& out)
{
	if (!holds<T>(array))
		return false;
	auto rows = array.unchecked<T, 2>();
	out = PointBuffers::uninitialized(static_cast<size_t>(rows.shape(0)));
	// rows of three doubles one after another are the vectors' own layout
	if (std::is_same_v<T, double> && (array.flags() & py::array::c_style))
	{
		// The memcpy path needs double elements in C order; the static_assert above makes
		// consecutive Vector3d the same bytes. With zero rows the copy is skipped.
		if (!out.empty())
			std::memcpy(static_cast<void*>(out.data()), array.data(), out.size() * sizeof(Eigen::Vector3d));
		return true;
	}
	// Every other dtype is widened entry by entry to double. int64 and uint64 values beyond 2^53
	// are rounded by that conversion.
	for (py::ssize_t i = 0; i < rows.shape(0); ++i)
		out[static_cast<size_t>(i)] = Eigen::Vector3d(double(rows(i, 0)), double(rows(i, 1)), double(rows(i, 2)));
	return true;
}

template <typename T>
bool copyIndexRows(const py::array& array, std::vector<Eigen::Vector3i>& out, const char* what)
{
	if (!holds<T>(array))
		return false;
	auto rows = array.unchecked<T, 2>();
	out.resize(static_cast<size_t>(rows.shape(0)));
	for (py::ssize_t i = 0; i < rows.shape(0); ++i)
		for (int k = 0; k < 3; ++k)
		{
			// Each index must fit in int before it is narrowed. Signed values outside [INT_MIN,
			// INT_MAX] and unsigned values above INT_MAX raise a ValueError; for example, an int64
			// index of 3000000000 fails. Negative values that fit are accepted here.
			const T v = rows(i, k);
			if constexpr (std::is_signed_v<T>)
			{
				if (static_cast<long long>(v) < INT_MIN || static_cast<long long>(v) > INT_MAX)
					throw py::value_error(std::string(what) + ": index " + std::to_string(v) + " is out of range");
			}
			else if (static_cast<unsigned long long>(v) > static_cast<unsigned long long>(INT_MAX))
				throw py::value_error(std::string(what) + ": index " + std::to_string(v) + " is out of range");
			out[static_cast<size_t>(i)][k] = static_cast<int>(v);
		}
	return true;
}

void checkRowsOf3(const py::array& array, const char* what)
{
	// Both checks run before any copy, so an oversized or misshaped array fails without allocating
	// the destination.
	if (array.ndim() != 2 || array.shape(1) != 3)
		throw py::value_error(std::string(what) + " must be an array of shape (n, 3), got shape " + shapeText(array));
	// before anything is copied
	if (static_cast<size_t>(array.shape(0)) > PointBuffers::kMostVectors)
		throw py::value_error(std::string(what) + ": clouds and meshes hold at most " +
							  std::to_string(PointBuffers::kMostVectors) + " rows, got shape " + shapeText(array));
}

}    // namespace

// Only exact native dtypes are accepted. int64, uint32, bool, float16 and byte-swapped arrays fall
// through to the TypeError.
PixelType pixelTypeOf(const py::array& array, const char* what)
{
	if (holds<uint8_t>(array))
		return PixelType::UByte;
	if (holds<int8_t>(array))
		return PixelType::Byte;
	if (holds<uint16_t>(array))
		return PixelType::UShort;
	if (holds<int16_t>(array))
		return PixelType::Short;
	if (holds<int32_t>(array))
		return PixelType::Int;
	if (holds<float>(array))
		return PixelType::Float;
	if (holds<double>(array))
		return PixelType::Double;
	throw py::type_error(std::string(what) + ": unsupported dtype " + dtypeText(array) +
						 " (supported: uint8, int8, uint16, int16, int32, float32, float64 in native byte order)");
}

std::shared_ptr<Image> imageFromArray(const py::array& array)
{
	const char* what = "SharedImage";
	// The checks run in order: number of axes, dtype, emptiness, then sizes. For example, a (480,
	// 640, 3) uint8 array becomes a UByte image of width 640, height 480, one slice and 3
	// channels. A (0, 5) array passes the dtype check and fails the emptiness check.
	if (array.ndim() != 2 && array.ndim() != 3)
		throw py::value_error(std::string(what) + " needs an array of shape (height, width) or (height, width, channels), got shape " +
							  shapeText(array));
	const PixelType type = pixelTypeOf(array, what);
	if (array.size() == 0)
		throw py::value_error(std::string(what) + " needs a non-empty array, got shape " + shapeText(array));
	const int height = checkedSize(array.shape(0), what, array);
	const int width = checkedSize(array.shape(1), what, array);
	const int channels = array.ndim() == 3 ? checkedSize(array.shape(2), what, array) : 1;
	auto image = std::make_shared<Image>(type, width, height, 1, channels, Image::Uninitialized{});
	copyInto(array, *image);
	return image;
}

std::vector<std::shared_ptr<Image>> imagesFromStack(const py::array& array)
{
	const char* what = "SharedImageSet";
	if (array.ndim() != 3 && array.ndim() != 4)
		throw py::value_error(std::string(what) +
							  " needs a stacked array of shape (n, height, width) or (n, height, width, channels), got shape " +
							  shapeText(array));
	// The dtype is checked on the whole stack, so an unsupported dtype raises before any image is
	// built. Zero entries give an empty vector, but entries with a zero-sized axis, such as shape
	// (2, 0, 4), raise. Each entry is a view into the stack that imageFromArray copies.
	pixelTypeOf(array, what);
	std::vector<std::shared_ptr<Image>> images;
	if (array.shape(0) == 0)
		return images;
	if (array.size() == 0)
		throw py::value_error(std::string(what) + " needs non-empty images, got shape " + shapeText(array));
	images.reserve(static_cast<size_t>(array.shape(0)));
	for (py::ssize_t i = 0; i < array.shape(0); ++i)
		images.push_back(imageFromArray(py::reinterpret_borrow<py::array>(array[py::int_(i)])));
	return images;
}

py::array imageView(const Image& image)
{
	const std::vector<py::ssize_t> shape = imageShape(image);
	py::array view(dtypeOf(image.pixelType()), shape, image.data(), bufferOwner(image.buffer()));
	// the pixels may be shared by other images and image sets: no writes behind their back
	py::detail::array_proxy(view.ptr())->flags &= ~py::detail::npy_api::NPY_ARRAY_WRITEABLE_;
	return view;
}

std::vector<Eigen::Vector3d> vectorsFromArray(const py::array& input, const char* what)
{
	checkRowsOf3(input, what);
	const py::array array = alignedArray(input);
	std::vector<Eigen::Vector3d> out;
	// double is tried first so that its memcpy path comes first. A helper leaves `out` untouched
	// unless its dtype matches, so a failed attempt costs only a type test.
	if (copyRows<double>(array, out) || copyRows<float>(array, out) || copyRows<int8_t>(array, out) ||
		copyRows<uint8_t>(array, out) || copyRows<int16_t>(array, out) || copyRows<uint16_t>(array, out) ||
		copyRows<int32_t>(array, out) || copyRows<uint32_t>(array, out) || copyRows<int64_t>(array, out) ||
		copyRows<uint64_t>(array, out))
		return out;
	throw py::type_error(std::string(what) + ": unsupported dtype " + dtypeText(array) + " (use a real or integer dtype)");
}

std::vector<Eigen::Vector3i> indicesFromArray(const py::array& input, const char* what)
{
	checkRowsOf3(input, what);
	const py::array array = alignedArray(input);
	std::vector<Eigen::Vector3i> out;
	// int32, the element type of Vector3i, is tried first. Every index is range-checked before it
	// is narrowed to int.
	if (copyIndexRows<int32_t>(array, out, what) || copyIndexRows<int64_t>(array, out, what) ||
		copyIndexRows<uint32_t>(array, out, what) || copyIndexRows<uint64_t>(array, out, what) ||
		copyIndexRows<int16_t>(array, out, what) || copyIndexRows<uint16_t>(array, out, what) ||
		copyIndexRows<int8_t>(array, out, what) || copyIndexRows<uint8_t>(array, out, what))
		return out;
	throw py::type_error(std::string(what) + ": unsupported dtype " + dtypeText(array) + " (use an integer dtype)");
}

py::array_t<double> arrayFromVectors(const std::vector<Eigen::Vector3d>& vectors)
{
	// The result is always a new C-contiguous (n, 3) float64 array, so later reallocation of
	// `vectors` cannot affect it. The static_assert makes the single memcpy match the vectors'
	// layout.
	py::array_t<double> out({static_cast<py::ssize_t>(vectors.size()), py::ssize_t(3)});
	if (!vectors.empty())
		std::memcpy(out.mutable_data(), vectors.data(), vectors.size() * sizeof(Eigen::Vector3d));
	return out;
}

py::array_t<int> arrayFromIndices(const std::vector<Eigen::Vector3i>& indices)
{
	// Indices are written one by one into a new (n, 3) int array. An empty mesh gives shape (0,
	// 3).
	py::array_t<int> out({static_cast<py::ssize_t>(indices.size()), py::ssize_t(3)});
	int* dst = out.mutable_data();
	for (size_t i = 0; i < indices.size(); ++i)
		for (int k = 0; k < 3; ++k)
			dst[3 * i + static_cast<size_t>(k)] = indices[i][k];
	return out;
}

}    // namespace BasePython
}    // namespace Kestrava
