/*
 * Moves image sets out of an owning list, filtered by kind and modality, and hands their ownership
 * to the caller as SharedImageSet pointers. Items that are not image sets, or that do not match,
 * stay in the list in their order.
 */
#include <kestrava/data/DataList.h>
#include <kestrava/data/SharedImageSet.h>

namespace Kestrava {

namespace {
bool isImageOf(const Data* d, Data::Kind kind, Data::Modality modality)
{
	const auto* set = dynamic_cast<const SharedImageSet*>(d);
	// Data::Any and Data::Undefined act as wildcards: with both, every image set matches.
	return set && (kind == Data::Any || set->kind() == kind) && (modality == Data::Undefined || set->modality() == modality);
}
}    // namespace

std::vector<std::unique_ptr<SharedImageSet>> OwningDataList::extractAllImages(Data::Kind kind, Data::Modality modality)
{
	auto taken = Container::extractIf(m_items, [&](const std::unique_ptr<Data>& d) { return isImageOf(d.get(), kind, modality); });
	std::vector<std::unique_ptr<SharedImageSet>> out;
	out.reserve(taken.size());
	for (auto& d : taken)
		out.emplace_back(dynamic_cast<SharedImageSet*>(d.release()));
	return out;
}

std::unique_ptr<SharedImageSet> OwningDataList::extractFirstImage(Data::Kind kind, Data::Modality modality)
{
	for (auto it = m_items.begin(); it != m_items.end(); ++it)
	{
		if (isImageOf(it->get(), kind, modality))
		{
			std::unique_ptr<SharedImageSet> out(dynamic_cast<SharedImageSet*>(it->release()));
			// Returning straight after the erase keeps the invalidated iterator from being used
			// again.
			m_items.erase(it);
			return out;
		}
	}
	return nullptr;
}

}    // namespace Kestrava
