#pragma once
// Conversions between NumPy arrays and the host data types.
//
// Arrays coming in are copied exactly once, straight from their own memory
// (strided arrays included) into the host object. Arrays going out are
// either read-only views that keep the host buffer alive (image pixels) or
// fresh copies (point lists, whose host vectors may be reallocated later).

#include <kestrava/bindings/EigenArguments.h>
#include <kestrava/data/Image.h>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <Eigen/Core>

#include <memory>
#include <string>
#include <vector>

namespace Kestrava {
namespace BasePython {

namespace py = pybind11;

/// "(480, 640, 3)" for messages.
std::string shapeText(const py::array& array);

/// `array` itself when its elements are aligned, otherwise an aligned copy:
/// reading misaligned elements through typed pointers is undefined behaviour.
py::array alignedArray(const py::array& array);

/// The pixel type of an array's dtype; TypeError for dtypes images cannot hold.
PixelType pixelTypeOf(const py::array& array, const char* what);

/// A new image from an (height, width) or (height, width, channels) array.
/// TypeError for an unsupported dtype, ValueError for a wrong shape.
std::shared_ptr<Image> imageFromArray(const py::array& array);

/// The images of a stacked (n, height, width[, channels]) array, one copy each.
std::vector<std::shared_ptr<Image>> imagesFromStack(const py::array& array);

/// A read-only view of the pixels: (height, width) for one channel, else
/// (height, width, channels), with a leading slice axis when there are several
/// slices. The view keeps the pixel buffer alive.
py::array imageView(const Image& image);

/// Rows of an (n, 3) array of any real or integer dtype; `what` names the
/// argument in messages.
std::vector<Eigen::Vector3d> vectorsFromArray(const py::array& array, const char* what);
/// Rows of an (n, 3) integer array (triangle indices).
std::vector<Eigen::Vector3i> indicesFromArray(const py::array& array, const char* what);
/// A float64 array argument: NumPy casts real and integer arrays (and
/// sequences of such numbers) to it; complex and object arrays are declined,
/// so a call given one raises the binding layer's TypeError, as matrix
/// arguments do (EigenArguments.h), instead of dropping the imaginary part
/// or calling float() on objects.
struct RealArray
{
	py::array_t<double, py::array::c_style | py::array::forcecast> values;
};

/// A new (n, 3) float64 array.
py::array_t<double> arrayFromVectors(const std::vector<Eigen::Vector3d>& vectors);
/// A new (n, 3) int32 array.
py::array_t<int> arrayFromIndices(const std::vector<Eigen::Vector3i>& indices);

}    // namespace BasePython
}    // namespace Kestrava

namespace pybind11 {
namespace detail {

template <>
struct type_caster<Kestrava::BasePython::RealArray>
{
	PYBIND11_TYPE_CASTER(Kestrava::BasePython::RealArray, _("numpy.ndarray[numpy.float64]"));

	bool load(handle src, bool convert)
	{
		using Doubles = decltype(value.values);
		array given;
		if (!Kestrava::Bindings::realArrayOf(src, convert, given) || (!convert && !Doubles::check_(given)))
			return false;
		value.values = Doubles::ensure(given);
		if (!value.values)
		{
			PyErr_Clear();
			return false;
		}
		return true;
	}
};

}    // namespace detail
}    // namespace pybind11
