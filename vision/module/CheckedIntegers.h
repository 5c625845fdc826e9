#pragma once
// Integer settings that refuse what they cannot hold.
//
// pybind11 converts a fixed-size integer matrix (Eigen::Vector2i, ...) from any
// numeric array with a C cast: [4.7, 3.2] becomes (4, 3), 2**32 + 3 wraps to
// 3 and NaN to INT_MIN. Its plain integer conversion refuses Python floats but
// passes other numbers (numpy.float32(4.7), Decimal) through int(), which
// truncates. Checked<T> converts like T and refuses instead:
//  - a number that is not an integer (4.7, NaN, inf): TypeError; for plain
//    integers any float, as pybind11 does, for matrices only non-integral
//    ones (matrices often arrive as float arrays holding whole numbers);
//  - an integer outside T's range: kestrava.IntegerRangeError, a TypeError
//    and an OverflowError, naming the value and the range;
//  - anything else (None, text, a sequence of the wrong length, an array of
//    complex numbers or of objects): the binding layer's TypeError for
//    incompatible arguments.
// In the binding layer's first, non-converting pass over an overload set a
// refusal only declines the overload (another may still match); the
// converting pass raises it.
//
// Checked<T> shows in signatures as T does.

#include <kestrava/core/Exceptions.h>

#include <kestrava/bindings/EigenArguments.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <string>
#include <type_traits>

namespace Kestrava {
namespace VisionPython {

/// A T (an integer type or a fixed-size integer Eigen matrix) converted from
/// Python with the checks above.
template <typename T>
struct Checked
{
	T value{};
	operator const T&() const { return value; }
};

namespace CheckedDetail {

template <typename T>
struct IsIntegerMatrix : std::false_type
{
};
template <typename S, int R, int C, int O, int MR, int MC>
struct IsIntegerMatrix<Eigen::Matrix<S, R, C, O, MR, MC>>
	: std::bool_constant<std::is_integral_v<S> && !std::is_same_v<S, bool> && R != Eigen::Dynamic && C != Eigen::Dynamic>
{
};

}    // namespace CheckedDetail

/// True for the types Checked<T> handles.
template <typename T>
inline constexpr bool isCheckedInteger =
	(std::is_integral_v<T> && !std::is_same_v<T, bool>) || CheckedDetail::IsIntegerMatrix<T>::value;

/// The type a setter takes for a value of type T: Checked<T> for integers
/// and integer matrices, T otherwise.
template <typename T>
using SettableValue = std::conditional_t<isCheckedInteger<T>, Checked<T>, T>;

template <typename T>
const T& settledValue(const Checked<T>& value)
{
	return value.value;
}
template <typename T>
const T& settledValue(const T& value)
{
	return value;
}

/// A read-write property over the field `member`: the getter returns a copy,
/// the setter converts with Checked<T> where T is an integer type.
template <typename Class, typename Member, typename... Options, typename... Extra>
void defField(pybind11::class_<Class, Options...>& cls, const char* name, Member Class::*member, const Extra&... extra)
{
	cls.def_property(
		name, [member](const Class& self) { return Member(self.*member); },
		[member](Class& self, const SettableValue<Member>& value) { self.*member = settledValue<Member>(value); },
		extra...);
}

namespace CheckedDetail {

enum class Verdict
{
	Fits,
	NotANumber,
	NotAnInteger,
	OutOfRange,
};

/// Judges one Python number as a value of the integer type T.
template <typename T>
Verdict judge(pybind11::handle item, bool integralFloats, T& out)
{
	long long whole = 0;
	if (PyIndex_Check(item.ptr()))
	{
		const pybind11::object index = pybind11::reinterpret_steal<pybind11::object>(PyNumber_Index(item.ptr()));
		if (!index)
		{
			PyErr_Clear();
			return Verdict::NotANumber;
		}
		int overflow = 0;
		whole = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
		if (overflow > 0 && std::is_unsigned_v<T> && sizeof(T) == sizeof(unsigned long long))
		{
			// above the long long range: only a 64-bit unsigned T holds it
			const unsigned long long large = PyLong_AsUnsignedLongLong(index.ptr());
			if (PyErr_Occurred())
			{
				PyErr_Clear();
				return Verdict::OutOfRange;
			}
			out = static_cast<T>(large);
			return Verdict::Fits;
		}
		if (overflow != 0)
			return Verdict::OutOfRange;
		if (whole == -1 && PyErr_Occurred())
		{
			PyErr_Clear();
			return Verdict::NotANumber;
		}
	}
	else if (PyFloat_Check(item.ptr()) || (PyNumber_Check(item.ptr()) && !PyComplex_Check(item.ptr())))
	{
		const double number = PyFloat_AsDouble(item.ptr());
		if (number == -1.0 && PyErr_Occurred())
		{
			PyErr_Clear();
			return Verdict::NotANumber;
		}
		if (!integralFloats || !std::isfinite(number) || number != std::floor(number))
			return Verdict::NotAnInteger;
		// beyond this, the comparison with T's limits below would not be exact
		if (std::fabs(number) > 9.0e18)
			return Verdict::OutOfRange;
		whole = static_cast<long long>(number);
	}
	else
	{
		return Verdict::NotANumber;
	}
	if constexpr (std::is_unsigned_v<T>)
	{
		if (whole < 0 || static_cast<unsigned long long>(whole) > std::numeric_limits<T>::max())
			return Verdict::OutOfRange;
	}
	else
	{
		if (whole < static_cast<long long>(std::numeric_limits<T>::min()) ||
			whole > static_cast<long long>(std::numeric_limits<T>::max()))
			return Verdict::OutOfRange;
	}
	out = static_cast<T>(whole);
	return Verdict::Fits;
}

/// "a 32-bit signed integer", "an 8-bit unsigned integer", ...
template <typename T>
std::string integerKind()
{
	const int bits = static_cast<int>(sizeof(T) * 8);
	return fmt::format("{} {}-bit {} integer", bits == 8 ? "an" : "a", bits, std::is_signed_v<T> ? "signed" : "unsigned");
}

/// Turns a verdict other than Fits into the result of a caster's load():
/// false where another overload may still match, an exception otherwise.
template <typename T>
bool refuse(Verdict verdict, pybind11::handle item, bool convert)
{
	if (verdict == Verdict::NotANumber || !convert)
		return false;
	const std::string shown = pybind11::repr(item).cast<std::string>();
	if (verdict == Verdict::NotAnInteger)
		throw pybind11::type_error("an integer is required, not " + shown);
	const std::string message = fmt::format("{} does not fit into {}, which holds {} to {}", shown, integerKind<T>(),
											+std::numeric_limits<T>::min(), +std::numeric_limits<T>::max());
	throw Kestrava::PySDKDevTools::IntegerRangeError(message.c_str());
}

}    // namespace CheckedDetail

}    // namespace VisionPython
}    // namespace Kestrava

namespace pybind11 {
namespace detail {

/// Checked<T> for an integer type T.
template <typename T>
struct type_caster<Kestrava::VisionPython::Checked<T>, std::enable_if_t<std::is_integral_v<T>>>
{
	PYBIND11_TYPE_CASTER(Kestrava::VisionPython::Checked<T>, make_caster<T>::name);

	bool load(handle src, bool convert)
	{
		namespace C = Kestrava::VisionPython::CheckedDetail;
		// without conversion only int (and bool, as for pybind11's int)
		if (!convert && !PyLong_Check(src.ptr()))
			return false;
		const C::Verdict verdict = C::judge<T>(src, false, value.value);
		return verdict == C::Verdict::Fits || C::refuse<T>(verdict, src, convert);
	}
	static handle cast(const Kestrava::VisionPython::Checked<T>& src, return_value_policy policy, handle parent)
	{
		return make_caster<T>::cast(src.value, policy, parent);
	}
};

/// Checked<M> for a fixed-size integer Eigen matrix M: an array-like of
/// M's shape (or, for a vector, a flat sequence of its length).
template <typename M>
struct type_caster<Kestrava::VisionPython::Checked<M>,
				   std::enable_if_t<Kestrava::VisionPython::CheckedDetail::IsIntegerMatrix<M>::value>>
{
	PYBIND11_TYPE_CASTER(Kestrava::VisionPython::Checked<M>, make_caster<M>::name);

	bool load(handle src, bool convert)
	{
		namespace C = Kestrava::VisionPython::CheckedDetail;
		using namespace pybind11::literals;
		using Scalar = typename M::Scalar;
		if (isinstance<str>(src) || isinstance<bytes>(src) || PyByteArray_Check(src.ptr()))
			return false;
		if (!convert && !isinstance<array>(src))
			return false;
		// the shape is checked before any element is looked at: a huge array
		// (or a broadcast one, which holds no data) is refused at once
		array values;
		if (isinstance<array>(src))
		{
			values = reinterpret_borrow<array>(src);
			// an array of objects or complex numbers is no integer matrix,
			// whatever its elements happen to be
			if (Kestrava::Bindings::isComplexOrObjectArray(values))
				return false;
		}
		else
		{
			if (!PySequence_Check(src.ptr()) || PySequence_Size(src.ptr()) != expectedLength())
			{
				PyErr_Clear();
				return false;
			}
			// as Python objects, so that every number is judged exactly as given
			try
			{
				values = reinterpret_borrow<array>(module_::import("numpy").attr("asarray")(src, "dtype"_a = "object"));
			}
			catch (const error_already_set&)
			{
				return false;
			}
		}
		if (!hasShapeOf(values))
			return false;
		const object flat = values.attr("ravel")();    // row by row
		ssize_t k = 0;
		for (handle item : flat)
		{
			const ssize_t row = k / M::ColsAtCompileTime, column = k % M::ColsAtCompileTime;
			Scalar number{};
			const C::Verdict verdict = C::judge<Scalar>(item, true, number);
			if (verdict != C::Verdict::Fits)
				return C::refuse<Scalar>(verdict, item, convert);
			value.value(row, column) = number;
			++k;
		}
		return true;
	}
	static handle cast(const Kestrava::VisionPython::Checked<M>& src, return_value_policy policy, handle parent)
	{
		return make_caster<M>::cast(src.value, policy, parent);
	}

private:
	/// The length of a sequence that can hold M: its rows, or for a vector
	/// its elements.
	static ssize_t expectedLength()
	{
		constexpr ssize_t rows = M::RowsAtCompileTime, columns = M::ColsAtCompileTime;
		return rows == 1 ? columns : rows;
	}

	/// M's shape; a vector also as a flat array of its length.
	static bool hasShapeOf(const array& values)
	{
		constexpr ssize_t rows = M::RowsAtCompileTime, columns = M::ColsAtCompileTime;
		if (values.ndim() == 2)
			return values.shape(0) == rows && values.shape(1) == columns;
		return values.ndim() == 1 && (rows == 1 || columns == 1) && values.shape(0) == rows * columns;
	}
};

}    // namespace detail
}    // namespace pybind11
