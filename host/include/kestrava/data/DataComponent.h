#pragma once
// Data components: small configurable records attached to a data object
// (for example the calibration of the camera that took an image set), and
// the list that holds them.

#include <kestrava/core/Configurable.h>
#include <kestrava/core/Signal.h>

#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

namespace Kestrava {

class Data;

class DataComponentBase : public Configurable
{
public:
	DataComponentBase() = default;
	DataComponentBase(const DataComponentBase&) = default;
	DataComponentBase& operator=(const DataComponentBase&) = default;
	~DataComponentBase() override = default;

	virtual std::string id() const = 0;
	/// A new, equal component; may be null when the component cannot be copied.
	virtual std::unique_ptr<DataComponentBase> clone() const = 0;
	/// Makes this component equal to `other`; false when `other` is not of
	/// the same type.
	virtual bool assign(const DataComponentBase& other) = 0;
	/// Whether `other` is of the same type and holds the same content.
	virtual bool equals(const DataComponentBase& other) const = 0;

	/// The data object whose component list holds this component, or null.
	/// Its use lock covers the component.
	Data* owner() const { return m_owner.data; }

private:
	friend class DataComponentList;
	/// A copy or an assigned component keeps its own owner.
	struct Owner
	{
		Owner() = default;
		Owner(const Owner&) {}
		Owner& operator=(const Owner&) { return *this; }
		Data* data = nullptr;
	};
	Owner m_owner;
};

/// Implements clone, assign and equals for a component class T (which
/// derives from DataComponent<T>). T provides `void assignFrom(const T&)`
/// and `bool isEqual(const T&) const`.
template <typename T>
class DataComponent : public DataComponentBase
{
public:
	std::unique_ptr<DataComponentBase> clone() const override
	{
		return std::make_unique<T>(static_cast<const T&>(*this));
	}
	bool assign(const DataComponentBase& other) override
	{
		const T* o = dynamic_cast<const T*>(&other);
		if (!o)
			return false;
		if (o == this)
			return true;
		static_cast<T&>(*this).assignFrom(*o);
		return true;
	}
	bool equals(const DataComponentBase& other) const override
	{
		const T* o = dynamic_cast<const T*>(&other);
		return o && static_cast<const T&>(*this).isEqual(*o);
	}
};

/// A component that wants to know the data object its list belongs to.
class DataComponentWithParentInterface
{
public:
	virtual ~DataComponentWithParentInterface() = default;
	virtual void setParent(Data* parent) = 0;
};

class DataComponentList
{
public:
	explicit DataComponentList(Data* parent = nullptr)
		: m_parent(parent)
	{
	}
	/// Deep copy: every component is cloned (components that cannot be
	/// cloned are left out). The copy's parent is set by its owner.
	DataComponentList(const DataComponentList& other);
	DataComponentList& operator=(const DataComponentList& other);
	~DataComponentList();

	/// Adds `component`. When the list holds a component of the same type
	/// (same identifier for components defined in Python), that component is
	/// assigned from `component` and returned, and `component` stays with the
	/// caller (it is not consumed in that case: it is handed back through
	/// `component`); no signal is emitted. Otherwise the list takes it, emits
	/// signalChanged and returns it. Null gives null.
	/// Throws std::runtime_error when the held component refuses the
	/// assignment (a failure must not pass for success); the list is then
	/// unchanged and `component` stays with the caller.
	DataComponentBase* add(std::unique_ptr<DataComponentBase>& component);
	/// Convenience for callers that do not need the rejected copy back.
	DataComponentBase* add(std::unique_ptr<DataComponentBase>&& component)
	{
		std::unique_ptr<DataComponentBase> c = std::move(component);
		return add(c);
	}

	/// The first component of exactly type T (not a subclass), or null.
	template <typename T>
	T* get() const
	{
		for (const auto& c : m_components)
			if (c && typeid(*c) == typeid(T))
				return static_cast<T*>(c.get());
		return nullptr;
	}

	/// The first component whose id() is `id`, or null.
	DataComponentBase* getById(const std::string& id) const;

	int size() const { return static_cast<int>(m_components.size()); }
	DataComponentBase* at(int i) const;
	/// Removes and destroys the component at `i`; false when out of range.
	bool remove(int i);
	void clear();

	Data* parent() const { return m_parent; }
	/// Sets the owner and tells it to every component that wants to know.
	void setParent(Data* parent);

	/// Emitted when a component is appended.
	SignalImpl<false> signalChanged;

private:
	/// Makes `parent` the owner of `component` and tells the component.
	static void tellParent(DataComponentBase* component, Data* parent);

	std::vector<std::unique_ptr<DataComponentBase>> m_components;
	Data* m_parent = nullptr;
};

}    // namespace Kestrava
