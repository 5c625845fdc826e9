#pragma once
// Properties: a tree of named, typed parameters and named sub-trees. It is the
// medium for configuring host objects and the content of configuration files.
//
// Values are kept as text in a locale-independent form, so a tree can be
// written to and read from XML without loss (doubles round-trip exactly).
// Parameters and sub-trees keep the order they were added in (for writing)
// and are found by name in logarithmic time, so reading a file of n entries
// takes O(n log n), whatever the file holds. (Ordered maps rather than hashes:
// names come from files, and crafted names cannot make them degrade.)

#include <kestrava/core/Exceptions.h>

#include <Eigen/Core>

#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace Kestrava {

namespace PropertiesDetail {

/// Extra type annotation of a parameter; 0 means none.
enum ParamType : int32_t
{
	None = 0,
	Path = 1,
	Enum = 2,
	Color = 3,
	Hidden = 4,
	EnumAsInt = 8,    ///< an enumeration stored as its int value
};

/// A key/value annotation of a parameter.
struct Attribute
{
	std::string key;
	std::string value;
};

/// Text form of a value type: toString never fails, fromString returns false
/// on malformed text and then leaves `out` unspecified; expected() says what
/// a well-formed text holds (for error messages).
template <typename T, typename Enable = void>
struct Codec;

/// A value to read into: every element set (a fixed-size Eigen matrix's
/// default constructor leaves its elements unset).
template <typename T>
T blank()
{
	if constexpr (std::is_base_of_v<Eigen::MatrixBase<T>, T>)
		return T::Zero();
	else
		return T{};
}

bool parseDouble(const std::string& text, double& out);
bool parseLong(const std::string& text, long long& out);
bool parseUnsignedLong(const std::string& text, unsigned long long& out);
std::string formatDouble(double v);
/// Splits on blanks, commas and semicolons.
std::vector<std::string> splitValues(const std::string& text);

template <>
struct Codec<std::string>
{
	static std::string toString(const std::string& v) { return v; }
	static bool fromString(const std::string& s, std::string& out)
	{
		out = s;
		return true;
	}
	static std::string expected() { return "a text"; }
};

template <>
struct Codec<bool>
{
	static std::string toString(bool v) { return v ? "1" : "0"; }
	static bool fromString(const std::string& s, bool& out);
	static std::string expected() { return "a truth value (1, 0, true, false, yes, no, on or off)"; }
};

template <typename T>
struct Codec<T, std::enable_if_t<std::is_integral_v<T> && std::is_signed_v<T>>>
{
	static std::string toString(T v) { return std::to_string(v); }
	static bool fromString(const std::string& s, T& out)
	{
		long long v = 0;
		if (!parseLong(s, v) || v < static_cast<long long>(std::numeric_limits<T>::min()) ||
			v > static_cast<long long>(std::numeric_limits<T>::max()))
			return false;
		out = static_cast<T>(v);
		return true;
	}
	static std::string expected()
	{
		return "an integer from " + std::to_string(std::numeric_limits<T>::min()) + " to " +
			   std::to_string(std::numeric_limits<T>::max());
	}
};

/// Unsigned values use the whole unsigned range; a minus sign is refused.
template <typename T>
struct Codec<T, std::enable_if_t<std::is_integral_v<T> && std::is_unsigned_v<T> && !std::is_same_v<T, bool>>>
{
	static std::string toString(T v) { return std::to_string(v); }
	static bool fromString(const std::string& s, T& out)
	{
		unsigned long long v = 0;
		if (!parseUnsignedLong(s, v) || v > static_cast<unsigned long long>(std::numeric_limits<T>::max()))
			return false;
		out = static_cast<T>(v);
		return true;
	}
	static std::string expected() { return "an integer from 0 to " + std::to_string(std::numeric_limits<T>::max()); }
};

template <typename T>
struct Codec<T, std::enable_if_t<std::is_floating_point_v<T>>>
{
	static std::string toString(T v) { return formatDouble(static_cast<double>(v)); }
	static bool fromString(const std::string& s, T& out)
	{
		double v = 0;
		if (!parseDouble(s, v))
			return false;
		out = static_cast<T>(v);
		return true;
	}
	static std::string expected() { return "a number"; }
};

template <typename T>
struct Codec<T, std::enable_if_t<std::is_enum_v<T>>>
{
	using U = std::underlying_type_t<T>;
	static std::string toString(T v) { return Codec<U>::toString(static_cast<U>(v)); }
	static bool fromString(const std::string& s, T& out)
	{
		U u{};
		if (!Codec<U>::fromString(s, u))
			return false;
		out = static_cast<T>(u);
		return true;
	}
	static std::string expected() { return Codec<U>::expected(); }
};

/// Fixed-size Eigen matrices: the elements in row-major order, separated by blanks.
template <typename Scalar, int R, int C, int O, int MR, int MC>
struct Codec<Eigen::Matrix<Scalar, R, C, O, MR, MC>, std::enable_if_t<(R > 0 && C > 0)>>
{
	using M = Eigen::Matrix<Scalar, R, C, O, MR, MC>;
	static std::string toString(const M& m)
	{
		std::string s;
		for (int r = 0; r < R; ++r)
			for (int c = 0; c < C; ++c)
			{
				if (!s.empty())
					s += ' ';
				s += Codec<Scalar>::toString(m(r, c));
			}
		return s;
	}
	static bool fromString(const std::string& s, M& out)
	{
		const std::vector<std::string> parts = splitValues(s);
		if (parts.size() != static_cast<size_t>(R * C))
			return false;
		M m;
		for (int r = 0; r < R; ++r)
			for (int c = 0; c < C; ++c)
				if (!Codec<Scalar>::fromString(parts[static_cast<size_t>(r * C + c)], m(r, c)))
					return false;
		out = m;
		return true;
	}
	static std::string expected() { return std::to_string(R * C) + " values, each " + Codec<Scalar>::expected(); }
};

/// Vectors of numbers: the elements separated by blanks.
template <typename T>
struct Codec<std::vector<T>, std::enable_if_t<std::is_arithmetic_v<T>>>
{
	static std::string toString(const std::vector<T>& v)
	{
		std::string s;
		for (const T& x : v)
		{
			if (!s.empty())
				s += ' ';
			s += Codec<T>::toString(x);
		}
		return s;
	}
	static bool fromString(const std::string& s, std::vector<T>& out)
	{
		std::vector<T> v;
		for (const std::string& p : splitValues(s))
		{
			T x{};
			if (!Codec<T>::fromString(p, x))
				return false;
			v.push_back(x);
		}
		out = std::move(v);
		return true;
	}
	static std::string expected() { return "a list of values, each " + Codec<T>::expected(); }
};

}    // namespace PropertiesDetail

class Properties
{
public:
	/// One parameter: its text value, optional default, type and attributes.
	struct Param
	{
		std::string name;
		std::string value;
		std::optional<std::string> defaultValue;
		PropertiesDetail::ParamType type = PropertiesDetail::None;
		std::vector<PropertiesDetail::Attribute> attributes;
	};

	/// A value that is present but cannot be read as the type asked for.
	/// Readers of files turn it into an IOError that also names the file
	/// (PropertiesIO::readValues).
	class MalformedValue : public PySDKDevTools::IOError
	{
	public:
		MalformedValue(const Properties& block, const std::string& key, const std::string& text,
					   const std::string& expected);
		~MalformedValue() override;
		/// "malformed value '<text>' of '<where>': expected <what>".
		const std::string& reason() const { return m_reason; }

	private:
		std::string m_reason;
	};

	explicit Properties(std::string name = {});
	Properties(const Properties& other);
	Properties& operator=(const Properties& other);
	/// A moved tree keeps its place (and name) in the tree it belongs to; the
	/// moved-to tree keeps its own.
	Properties(Properties&& other) noexcept;
	Properties& operator=(Properties&& other) noexcept;
	~Properties();

	const std::string& name() const { return m_name; }
	void setName(const std::string& name);

	/// Stores `value` under `key`; an existing parameter keeps its position,
	/// type and attributes, and its default is cleared.
	template <typename T>
	void setParam(const std::string& key, const T& value)
	{
		setParamText(key, PropertiesDetail::Codec<T>::toString(value), std::nullopt);
	}
	/// Stores `value` and its default under `key`.
	template <typename T>
	void setParam(const std::string& key, const T& value, const T& defaultValue)
	{
		setParamText(key, PropertiesDetail::Codec<T>::toString(value), PropertiesDetail::Codec<T>::toString(defaultValue));
	}
	void setParam(const std::string& key, const char* value) { setParam(key, std::string(value)); }

	/// True and `out` filled when `key` exists and its text converts to T;
	/// false otherwise, with `out` unchanged.
	template <typename T>
	bool param(const std::string& key, T& out) const
	{
		const Param* p = findParam(key);
		if (!p)
			return false;
		T v = PropertiesDetail::blank<T>();
		if (!PropertiesDetail::Codec<T>::fromString(p->value, v))
			return false;
		out = std::move(v);
		return true;
	}

	/// For reading files: true and `out` filled when `key` exists, false with
	/// `out` unchanged when it does not; throws MalformedValue when its text
	/// does not convert to T.
	template <typename T>
	bool readParam(const std::string& key, T& out) const
	{
		if (param(key, out))
			return true;
		if (const Param* p = findParam(key))
			throw MalformedValue(*this, key, p->value, PropertiesDetail::Codec<T>::expected());
		return false;
	}

	/// The value under `key`, or `fallback` when absent or malformed.
	template <typename T>
	T paramOr(const std::string& key, T fallback) const
	{
		param(key, fallback);
		return fallback;
	}

	void setParamText(const std::string& key, std::string value, std::optional<std::string> defaultValue);
	/// Stores a whole parameter (value, default, type, attributes) under its
	/// name; an existing parameter of the name keeps its position.
	void storeParam(Param param);
	bool hasParam(const std::string& key) const { return findParam(key) != nullptr; }
	bool removeParam(const std::string& key);
	const Param* findParam(const std::string& key) const;
	const std::vector<Param>& params() const { return m_params; }

	void setParamType(const std::string& key, PropertiesDetail::ParamType type);
	PropertiesDetail::ParamType paramType(const std::string& key) const;
	void setParamAttributes(const std::string& key, const std::vector<PropertiesDetail::Attribute>& attributes);
	std::optional<std::string> paramAttribute(const std::string& param, const std::string& attribute) const;

	/// The first sub-tree called `name`; with `create`, a new one is appended
	/// when there is none. Null otherwise.
	Properties* subProperties(const std::string& name, bool create = false);
	const Properties* subProperties(const std::string& name) const;
	const Properties* subProperties(const std::string& name, bool create) const { return create ? nullptr : subProperties(name); }
	/// Appends a new sub-tree, also when one of the same name exists.
	Properties& addSubProperties(const std::string& name);
	/// Takes over `child` as the last sub-tree.
	Properties& addSubProperties(std::unique_ptr<Properties> child);
	/// Every sub-tree called `name`, in order.
	std::vector<const Properties*> subPropertiesList(const std::string& name) const;
	const std::vector<std::unique_ptr<Properties>>& children() const { return m_children; }
	bool removeSubProperties(const std::string& name);
	/// The tree this one is a sub-tree of; null for a root.
	const Properties* parent() const { return m_parent; }

	bool empty() const { return m_params.empty() && m_children.empty(); }
	void clear();

private:
	using ChildList = std::vector<Properties*>;

	Param* findMutableParam(const std::string& key);
	Param& paramEntry(const std::string& key);
	/// Moves `child` from the index entry of its present name to that of `name`.
	void renameChild(Properties& child, const std::string& name);
	/// Takes the parameters and sub-trees of `other`, leaving it empty.
	void takeContent(Properties& other) noexcept;

	std::string m_name;
	Properties* m_parent = nullptr;
	/// Position among the parent's sub-trees: later ones have higher numbers.
	uint64_t m_sequence = 0;
	std::vector<Param> m_params;
	/// Position of each parameter in m_params.
	std::map<std::string, size_t, std::less<>> m_paramIndex;
	std::vector<std::unique_ptr<Properties>> m_children;
	/// The sub-trees of each name, in order of m_sequence.
	std::map<std::string, ChildList, std::less<>> m_childIndex;
	uint64_t m_nextSequence = 0;
};

}    // namespace Kestrava
