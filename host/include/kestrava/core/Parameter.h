#pragma once
// Parameters: named, typed settings of a Configurable.
//
// Rules every user relies on:
//  - setValue always stores and emits the change signal only when the value
//    differs (exact comparison; NaN always counts as a change);
//  - copy assignment always emits (but not for self-assignment) and copies
//    attributes, type, value and default, never name, parent or deprecated names;
//  - configure reads the name, else the first deprecated name found (with a
//    level-3 "Core.Parameter" notice); an absent key changes nothing;
//  - a copied parameter belongs to the copy of its owner, never to the source's.

#include <kestrava/core/Log.h>
#include <kestrava/core/Properties.h>
#include <kestrava/core/Signal.h>

#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace Kestrava {

class Configurable;

class ParameterBase
{
public:
	explicit ParameterBase(const std::string& name);
	ParameterBase(const ParameterBase&) = delete;
	ParameterBase& operator=(const ParameterBase&) = delete;
	virtual ~ParameterBase();

	virtual void configure(const Properties* properties) = 0;
	virtual void configuration(Properties* properties) const = 0;
	const std::string& name() const { return m_name; }
	/// Resets the value to the default, when there is one.
	virtual void setToDefault() = 0;

	/// The owner this parameter is registered with (null when none).
	Configurable* parent() const { return m_parent; }

	/// Gives a copied parameter the owner that corresponds to the source's:
	/// when this parameter sits inside a copy of the source's owner (at the
	/// same place), it registers with that copy. Otherwise it has no owner.
	void setParentFromCopy(const ParameterBase& source);

	const std::vector<std::string>& deprecatedNames() const { return m_deprecatedNames; }
	void addDeprecatedName(const std::string& name) { m_deprecatedNames.push_back(name); }
	void setDeprecatedNames(std::vector<std::string> names) { m_deprecatedNames = std::move(names); }

	const std::map<std::string, std::string>& attributes() const { return m_attributes; }
	void setAttribute(const std::string& key, const std::string& value) { m_attributes[key] = value; }

	/// Emitted when the value is changed or assigned.
	SignalImpl<false> signalChanged;

protected:
	/// Logs the notice about a deprecated name that was read.
	void logDeprecatedName(const std::string& deprecatedName) const;
	/// The attributes in key order, as Properties takes them.
	std::vector<PropertiesDetail::Attribute> attributeList() const;

	friend class Configurable;
	Configurable* m_parent = nullptr;
	std::string m_name;
	std::vector<std::string> m_deprecatedNames;
	std::map<std::string, std::string> m_attributes;
};

namespace ParameterDetail {
/// Exact equality; NaN makes values unequal.
template <typename T>
bool equal(const T& a, const T& b)
{
	if constexpr (std::is_base_of_v<Eigen::MatrixBase<T>, T>)
		return a.rows() == b.rows() && a.cols() == b.cols() && (a.array() == b.array()).all();
	else
		return a == b;
}
}    // namespace ParameterDetail

template <typename T>
class Parameter : public ParameterBase
{
public:
	/// A parameter with `value` as value and default, registered with `owner`
	/// (which may be null).
	Parameter(const std::string& name, const T& value, Configurable* owner);
	/// A parameter without default.
	Parameter(const std::string& name, const T& value, Configurable* owner, std::nullopt_t);

	Parameter(const Parameter& source)
		: ParameterBase(source.m_name)
	{
		setParentFromCopy(source);
		m_deprecatedNames = source.m_deprecatedNames;
		*this = source;
	}
	// A move has the effect of a copy: the source stays with its owner.
	Parameter(Parameter&& source)
		: Parameter(static_cast<const Parameter&>(source))
	{
	}

	Parameter& operator=(const Parameter& source)
	{
		if (this == &source)
			return *this;
		m_attributes = source.m_attributes;
		m_type = source.m_type;
		m_value = source.m_value;
		m_default = source.m_default;
		signalChanged.emitSignal();
		return *this;
	}

	~Parameter() override;

	const T& value() const { return m_value; }
	operator const T&() const { return m_value; }

	/// Stores `value`; emits the change signal only when it differs.
	void setValue(const T& value)
	{
		const bool same = ParameterDetail::equal(m_value, value);
		m_value = value;
		if (!same)
			signalChanged.emitSignal();
	}
	void setValue(T&& value)
	{
		const bool same = ParameterDetail::equal(m_value, value);
		m_value = std::move(value);
		if (!same)
			signalChanged.emitSignal();
	}
	Parameter& operator=(const T& value)
	{
		setValue(value);
		return *this;
	}

	const std::optional<T>& defaultValue() const { return m_default; }
	void setDefaultValue(std::optional<T> d) { m_default = std::move(d); }
	PropertiesDetail::ParamType type() const { return m_type; }
	void setType(PropertiesDetail::ParamType t) { m_type = t; }

	void setToDefault() override
	{
		if (m_default)
			setValue(T(*m_default));
	}

	void configure(const Properties* properties) override
	{
		if (!properties)
			return;
		T v{};
		if (read(*properties, m_name, v))
		{
			setValue(std::move(v));
			return;
		}
		for (const std::string& d : m_deprecatedNames)
		{
			if (read(*properties, d, v))
			{
				setValue(std::move(v));
				logDeprecatedName(d);
				return;
			}
		}
	}

	void configuration(Properties* properties) const override
	{
		if (!properties)
			return;
		if constexpr (std::is_enum_v<T>)
		{
			if (m_default)
				properties->setParam<int>(m_name, static_cast<int>(m_value), static_cast<int>(*m_default));
			else
				properties->setParam<int>(m_name, static_cast<int>(m_value));
		}
		else
		{
			if (m_default)
				properties->setParam<T>(m_name, m_value, *m_default);
			else
				properties->setParam<T>(m_name, m_value);
		}
		if (m_type != 0)
			properties->setParamType(m_name, m_type);
		properties->setParamAttributes(m_name, attributeList());
	}

private:
	static bool read(const Properties& properties, const std::string& key, T& out)
	{
		if constexpr (std::is_enum_v<T>)
		{
			// enumerations are exchanged as int; values outside the
			// enumeration's range are kept as they are
			int v = 0;
			if (!properties.param<int>(key, v))
				return false;
			out = static_cast<T>(v);
			return true;
		}
		else
			return properties.param<T>(key, out);
	}

	T m_value;
	std::optional<T> m_default;
	PropertiesDetail::ParamType m_type = PropertiesDetail::None;
};

}    // namespace Kestrava

#include <kestrava/core/Configurable.h>

namespace Kestrava {

template <typename T>
Parameter<T>::Parameter(const std::string& name, const T& value, Configurable* owner)
	: ParameterBase(name)
	, m_value(value)
	, m_default(value)
{
	if (owner)
		owner->registerParameter(this);
}

template <typename T>
Parameter<T>::Parameter(const std::string& name, const T& value, Configurable* owner, std::nullopt_t)
	: ParameterBase(name)
	, m_value(value)
{
	if (owner)
		owner->registerParameter(this);
}

template <typename T>
Parameter<T>::~Parameter()
{
	if (m_parent)
		m_parent->unregisterParameter(this);
}

}    // namespace Kestrava
