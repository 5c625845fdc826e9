#pragma once
// SubProperty<T>: a parameter whose value is a whole configurable object
// (for example a marker configuration held by an algorithm). It is read from
// and written to a named sub-tree of the Properties.

#include <kestrava/core/Parameter.h>

namespace Kestrava {

template <typename T>
class SubProperty
	: public ParameterBase
	, public SignalReceiver
{
public:
	SubProperty(const std::string& name, Configurable* owner)
		: ParameterBase(name)
	{
		if (owner)
			owner->registerParameter(this);
	}
	SubProperty(const SubProperty&) = delete;
	SubProperty& operator=(const SubProperty&) = delete;
	~SubProperty() override
	{
		// end the forwarding from the held value before either part goes away
		disconnectAllSignals();
		if (m_parent)
			m_parent->unregisterParameter(this);
	}

	const T& value() const { return m_value; }
	T& value() { return m_value; }

	/// Replaces the held value by a copy of `value` and announces the change
	/// exactly once, whether or not anything changed. Changes the held value
	/// signals later are passed on as changes of this sub-property.
	void setValue(T& value)
	{
		{
			SignalBlocker blocker(signalChanged);
			m_value = value;
			if (!m_value.signalChanged.isConnectedTo(static_cast<SignalReceiver*>(this)))
				m_value.signalChanged.connect(static_cast<SignalReceiver*>(this), [this] { signalChanged.emitSignal(); });
		}
		signalChanged.emitSignal();
	}

	void configure(const Properties* properties) override
	{
		if (!properties)
			return;
		if (const Properties* sub = properties->subProperties(m_name))
			m_value.configure(sub);
	}

	void configuration(Properties* properties) const override
	{
		if (!properties)
			return;
		properties->removeSubProperties(m_name);
		m_value.configuration(&properties->addSubProperties(m_name));
	}

	void setToDefault() override { m_value.configureDefaults(); }

private:
	T m_value;
};

}    // namespace Kestrava
