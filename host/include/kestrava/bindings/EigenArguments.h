#pragma once
// Fixed-size Eigen matrices and vectors as arguments: pybind11's Eigen
// conversion, except that complex and object arrays (and sequences NumPy
// makes such arrays of) are declined instead of cast, so a call given one
// raises the binding layer's TypeError. NumPy's own cast would drop the
// imaginary part with only a warning, and call float() or int() on objects.
//
// Include this header instead of <pybind11/eigen.h> in every binding source:
// the conversions below are specializations, and every source of one
// extension must see the same ones.

#include <pybind11/eigen.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <Eigen/Core>

#include <type_traits>
#include <utility>

namespace Kestrava {
namespace Bindings {

/// True for an array of complex numbers or of Python objects.
inline bool isComplexOrObjectArray(const pybind11::array& values)
{
	const char kind = values.dtype().kind();
	return kind == 'c' || kind == 'O';
}

/// `src` as an array before any cast: an array as it is, or with `convert`
/// the array NumPy makes of a sequence (of the dtype it infers). False, with
/// `values` unchanged, for what is no array and for complex and object
/// arrays.
inline bool realArrayOf(pybind11::handle src, bool convert, pybind11::array& values)
{
	pybind11::array found;
	if (pybind11::isinstance<pybind11::array>(src))
	{
		found = pybind11::reinterpret_borrow<pybind11::array>(src);
	}
	else
	{
		if (!convert)
			return false;
		found = pybind11::reinterpret_steal<pybind11::array>(pybind11::array::ensure(src).release());
		if (!found)
		{
			PyErr_Clear();
			return false;
		}
	}
	if (isComplexOrObjectArray(found))
		return false;
	values = std::move(found);
	return true;
}

}    // namespace Bindings
}    // namespace Kestrava

namespace pybind11 {
namespace detail {

/// pybind11's conversion of the fixed-size matrix M, declining complex and
/// object arrays. A matrix returned by value goes out as a new C-ordered
/// array, as NumPy and OpenCV make theirs: OpenCV refuses a Fortran-ordered
/// array as an output argument (cv2.calibrateCamera's camera matrix, for
/// one). A view into a C++ object (a reference policy) keeps Eigen's order.
template <typename M>
struct RealMatrixCaster
{
	using props = EigenProps<M>;
	/// M's elements, stored row by row (a vector is the same either way).
	using RowOrdered =
		std::conditional_t<props::vector, M,
						   Eigen::Matrix<typename M::Scalar, M::RowsAtCompileTime, M::ColsAtCompileTime,
										 Eigen::RowMajor | Eigen::DontAlign, M::MaxRowsAtCompileTime,
										 M::MaxColsAtCompileTime>>;
	/// M without alignment: a distinct type that pybind11's own conversion
	/// handles, with the same elements and shape.
	using Unaligned = Eigen::Matrix<typename M::Scalar, M::RowsAtCompileTime, M::ColsAtCompileTime,
									M::Options | Eigen::DontAlign, M::MaxRowsAtCompileTime, M::MaxColsAtCompileTime>;

	bool load(handle src, bool convert)
	{
		array values;
		if (!Kestrava::Bindings::realArrayOf(src, convert, values))
			return false;
		make_caster<Unaligned> unaligned;
		if (!unaligned.load(values, convert))
			return false;
		value = cast_op<Unaligned&>(unaligned);
		return true;
	}

	static handle cast(M&& src, return_value_policy, handle parent) { return castImpl(&src, return_value_policy::move, parent); }
	static handle cast(const M&& src, return_value_policy, handle parent)
	{
		return castImpl(&src, return_value_policy::move, parent);
	}
	static handle cast(M& src, return_value_policy policy, handle parent) { return castImpl(&src, byCopy(policy), parent); }
	static handle cast(const M& src, return_value_policy policy, handle parent)
	{
		return castImpl(&src, byCopy(policy), parent);
	}
	static handle cast(M* src, return_value_policy policy, handle parent) { return castImpl(src, policy, parent); }
	static handle cast(const M* src, return_value_policy policy, handle parent) { return castImpl(src, policy, parent); }

	static constexpr auto name = props::descriptor;

	operator M*() { return &value; }
	operator M&() { return value; }
	operator M&&() && { return std::move(value); }
	template <typename T>
	using cast_op_type = movable_cast_op_type<T>;

private:
	static return_value_policy byCopy(return_value_policy policy)
	{
		return policy == return_value_policy::automatic || policy == return_value_policy::automatic_reference
				   ? return_value_policy::copy
				   : policy;
	}
	template <typename C>
	static handle castImpl(C* src, return_value_policy policy, handle parent)
	{
		switch (policy)
		{
		case return_value_policy::take_ownership:
		case return_value_policy::automatic:
		{
			// the array is a copy, so the matrix handed over is not needed
			const handle out = rowOrderedCopy(*src);
			delete src;
			return out;
		}
		case return_value_policy::move:
		case return_value_policy::copy: return rowOrderedCopy(*src);
		case return_value_policy::reference:
		case return_value_policy::automatic_reference: return eigen_ref_array<props>(*src);
		case return_value_policy::reference_internal: return eigen_ref_array<props>(*src, parent);
		default: throw cast_error("unhandled return_value_policy");
		}
	}

	/// A new C-ordered array of `src`'s elements.
	static handle rowOrderedCopy(const M& src)
	{
		const RowOrdered ordered = src;
		return eigen_array_cast<EigenProps<RowOrdered>>(ordered);
	}

	M value;
};

// The fixed-size types the bindings take.
#define KESTRAVA_REAL_MATRIX_ARGUMENT(...)                                                                             \
	template <>                                                                                                        \
	struct type_caster<__VA_ARGS__> : RealMatrixCaster<__VA_ARGS__>                                                    \
	{                                                                                                                  \
	};
KESTRAVA_REAL_MATRIX_ARGUMENT(Eigen::Vector2d)
KESTRAVA_REAL_MATRIX_ARGUMENT(Eigen::Vector3d)
KESTRAVA_REAL_MATRIX_ARGUMENT(Eigen::Vector4d)
KESTRAVA_REAL_MATRIX_ARGUMENT(Eigen::Matrix<double, 5, 1>)
KESTRAVA_REAL_MATRIX_ARGUMENT(Eigen::Matrix3d)
KESTRAVA_REAL_MATRIX_ARGUMENT(Eigen::Matrix4d)
KESTRAVA_REAL_MATRIX_ARGUMENT(Eigen::Matrix<double, 6, 6>)
KESTRAVA_REAL_MATRIX_ARGUMENT(Eigen::Vector2i)
KESTRAVA_REAL_MATRIX_ARGUMENT(Eigen::Vector3i)
KESTRAVA_REAL_MATRIX_ARGUMENT(Eigen::Vector4i)
#undef KESTRAVA_REAL_MATRIX_ARGUMENT

}    // namespace detail
}    // namespace pybind11
