#pragma once
// DataList: a non-owning ordered list of data objects (an algorithm's inputs).
// OwningDataList: an ordered list that owns data objects (an algorithm's outputs).

#include <kestrava/data/Data.h>

#include <algorithm>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <vector>

namespace Kestrava {

class SharedImageSet;

class DataList
{
public:
	DataList() = default;
	DataList(std::initializer_list<Data*> items)
		: m_items(items)
	{
	}
	/// Adds every pointer in order, nulls included.
	template <typename T>
	explicit DataList(const std::vector<T*>& items)
	{
		for (T* p : items)
			add(p);
	}

	void add(Data* data) { m_items.push_back(data); }
	int size() const { return static_cast<int>(m_items.size()); }
	bool empty() const { return m_items.empty(); }
	Data* operator[](int i) const { return m_items[static_cast<size_t>(i)]; }
	const std::vector<Data*>& items() const { return m_items; }

	/// Every non-null element of type T, in order.
	template <typename T>
	std::vector<T*> getAll() const
	{
		std::vector<T*> out;
		for (Data* d : m_items)
			if (T* t = dynamic_cast<T*>(d))
				out.push_back(t);
		return out;
	}

private:
	std::vector<Data*> m_items;
};

namespace Container {
/// Moves the elements for which `predicate` holds out of `container` into a
/// new container, keeping the order of both groups (a stable partition).
template <typename C, typename P>
C extractIf(C& container, P predicate)
{
	auto middle = std::stable_partition(container.begin(), container.end(), predicate);
	C out;
	out.reserve(static_cast<size_t>(std::distance(container.begin(), middle)));
	std::move(container.begin(), middle, std::back_inserter(out));
	container.erase(container.begin(), middle);
	return out;
}
}    // namespace Container

class OwningDataList
{
public:
	OwningDataList() = default;
	OwningDataList(OwningDataList&&) noexcept = default;
	OwningDataList& operator=(OwningDataList&&) noexcept = default;

	void add(std::unique_ptr<Data> data) { m_items.push_back(std::move(data)); }
	int size() const { return static_cast<int>(m_items.size()); }
	bool empty() const { return m_items.empty(); }
	Data* operator[](int i) const { return m_items[static_cast<size_t>(i)].get(); }
	std::vector<std::unique_ptr<Data>>& items() { return m_items; }

	/// Moves out every element of type T (subclasses included) whose kind is
	/// `kind` (0: any kind), in order; the others stay in order.
	template <typename T>
	std::vector<std::unique_ptr<T>> extractAll(Data::Kind kind)
	{
		auto taken = Container::extractIf(m_items, [kind](const std::unique_ptr<Data>& d) { return matches<T>(d.get(), kind); });
		std::vector<std::unique_ptr<T>> out;
		out.reserve(taken.size());
		for (auto& d : taken)
			out.emplace_back(static_cast<T*>(dynamic_cast<T*>(d.release())));
		return out;
	}

	/// Moves out the first element of type T whose kind is `kind` (0: any
	/// kind), or returns null and changes nothing.
	template <typename T>
	std::unique_ptr<T> extractFirst(Data::Kind kind)
	{
		for (auto it = m_items.begin(); it != m_items.end(); ++it)
		{
			if (matches<T>(it->get(), kind))
			{
				std::unique_ptr<T> out(dynamic_cast<T*>(it->release()));
				m_items.erase(it);
				return out;
			}
		}
		return nullptr;
	}

	/// Every image set of `kind` and `modality` (0: any), moved out in order.
	std::vector<std::unique_ptr<SharedImageSet>> extractAllImages(Data::Kind kind, Data::Modality modality);
	/// The first image set of `kind` and `modality` (0: any), or null.
	std::unique_ptr<SharedImageSet> extractFirstImage(Data::Kind kind, Data::Modality modality);

private:
	template <typename T>
	static bool matches(Data* d, Data::Kind kind)
	{
		return d && dynamic_cast<T*>(d) && (kind == Data::Any || d->kind() == kind);
	}

	std::vector<std::unique_ptr<Data>> m_items;
};

}    // namespace Kestrava
