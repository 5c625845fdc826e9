/*
 * Implements a tree of named blocks, each holding an ordered list of text parameters and owning
 * child blocks, along with the text-to-number and text-to-bool helpers and the MalformedValue
 * error. Parameters live in m_params, and m_paramIndex maps each name to its position, so any
 * removal has to renumber the entries after it. Children are owned by m_children, while
 * m_childIndex maps a name to raw pointers kept sorted by each child's m_sequence. That index has
 * to be updated on every add, rename and removal. Copies rebuild the children deeply, and moves
 * repoint each moved child's parent.
 */
#include <kestrava/core/Properties.h>

#include <kestrava/core/String.h>

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <utility>

namespace Kestrava {

namespace PropertiesDetail {

bool parseDouble(const std::string& text, double& out)
{
	// Surrounding blanks are trimmed first; a text made only of blanks becomes empty and is
	// refused.
	const std::string s = [&] {
		size_t b = text.find_first_not_of(" \t\r\n");
		size_t e = text.find_last_not_of(" \t\r\n");
		return b == std::string::npos ? std::string() : text.substr(b, e - b + 1);
	}();
	if (s.empty())
		return false;
	// from_chars takes no leading '+'; values out of the double range are refused
	const char* first = s.data();
	const char* last = s.data() + s.size();
	if (*first == '+')
		++first;
	double v = 0;
	auto [ptr, ec] = std::from_chars(first, last, v);
	// ptr != last refuses trailing text: "1.5x" stops at 'x'. "1e400" is refused with
	// result_out_of_range.
	if (ec != std::errc() || ptr != last)
		return false;
	out = v;
	return true;
}

namespace {
// The text without surrounding blanks and without one leading '+', which
// from_chars does not take.
std::pair<const char*, const char*> numberRange(const std::string& text)
{
	// An all-blank text gives a null pair; a lone "+" gives first == last, which parseInteger
	// refuses.
	const size_t b = text.find_first_not_of(" \t\r\n");
	if (b == std::string::npos)
		return {nullptr, nullptr};
	const size_t e = text.find_last_not_of(" \t\r\n");
	const char* first = text.data() + b;
	const char* last = text.data() + e + 1;
	if (*first == '+')
		++first;
	return {first, last};
}

template <typename T>
bool parseInteger(const std::string& text, T& out)
{
	const auto [first, last] = numberRange(text);
	if (!first || first == last)
		return false;
	T v = 0;
	// For unsigned T, from_chars takes no minus sign, so "-1" fails; a value too large for T, such
	// as "99999999999999999999" for long long, fails with result_out_of_range.
	auto [ptr, ec] = std::from_chars(first, last, v);
	if (ec != std::errc() || ptr != last)
		return false;
	out = v;
	return true;
}
}    // namespace

bool parseLong(const std::string& text, long long& out) { return parseInteger(text, out); }

bool parseUnsignedLong(const std::string& text, unsigned long long& out) { return parseInteger(text, out); }

std::string formatDouble(double v)
{
	// NaN and infinities are spelled out explicitly instead of being left to fmt.
	if (std::isnan(v))
		return "nan";
	if (std::isinf(v))
		return v > 0 ? "inf" : "-inf";
	// shortest text that reads back to the same double
	return fmt::format("{}", v);
}

std::vector<std::string> splitValues(const std::string& text)
{
	std::vector<std::string> out;
	std::string current;
	for (char c : text)
	{
		// Blanks, commas and semicolons all separate values, and runs of them collapse: "1,, 2;"
		// gives {"1","2"}, and an empty text gives no values.
		if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ',' || c == ';')
		{
			if (!current.empty())
				out.push_back(std::move(current));
			current.clear();
		}
		else
			current += c;
	}
	if (!current.empty())
		out.push_back(std::move(current));
	return out;
}

bool Codec<bool>::fromString(const std::string& s, bool& out)
{
	// All blanks are dropped, including inner ones, and ASCII capitals are lowered, so " Yes " and
	// "t rue" both match.
	const std::string t = [&] {
		std::string r;
		for (char c : s)
			if (c != ' ' && c != '\t' && c != '\r' && c != '\n')
				r += static_cast<char>((c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c);
		return r;
	}();
	if (t == "1" || t == "true" || t == "yes" || t == "on")
		out = true;
	else if (t == "0" || t == "false" || t == "no" || t == "off")
		out = false;
	else
		return false;
	return true;
}

}    // namespace PropertiesDetail

namespace {

/// Value texts in messages are cut to this many characters.
constexpr size_t kShownValueLength = 60;

std::string shownValue(const std::string& text)
{
	// Texts over 60 characters keep their first 60 plus "..."; NUL bytes are then shown as \0 so
	// that the message stays printable.
	const std::string shown = text.size() > kShownValueLength ? text.substr(0, kShownValueLength) + "..." : text;
	return String::replaceAll(shown, std::string(1, '\0'), "\\0");
}

}    // namespace

// ---- malformed values ----------------------------------------------------------

namespace {

/// Where a parameter sits: the names of the blocks above it (below the root)
/// and its key, joined by '/'. A block that shares its name with siblings
/// gets its number among them, from 0: "AprilTags/Marker[3]/Id".
std::string locationOf(const Properties& block, const std::string& key)
{
	std::string location = key;
	// The walk stops at the block that has no parent, so the root's own name never appears in the
	// location.
	for (const Properties* p = &block; p->parent(); p = p->parent())
	{
		const std::vector<const Properties*> siblings = p->parent()->subPropertiesList(p->name());
		std::string step = p->name();
		if (siblings.size() > 1)
			step += fmt::format("[{}]", std::find(siblings.begin(), siblings.end(), p) - siblings.begin());
		location = step + "/" + location;
	}
	return location;
}

std::string malformedReason(const Properties& block, const std::string& key, const std::string& text,
							const std::string& expected)
{
	return fmt::format("malformed value '{}' of '{}': expected {}", shownValue(text), locationOf(block, key), expected);
}

std::string capitalised(std::string text)
{
	if (!text.empty() && text[0] >= 'a' && text[0] <= 'z')
		text[0] = static_cast<char>(text[0] - 'a' + 'A');
	return text;
}

}    // namespace

// The exception text is capitalised, while m_reason keeps the lower-case form so that it can
// follow "Cannot read '...': " in readValues.
Properties::MalformedValue::MalformedValue(const Properties& block, const std::string& key, const std::string& text,
										   const std::string& expected)
	: PySDKDevTools::IOError(capitalised(malformedReason(block, key, text, expected)).c_str())
	, m_reason(malformedReason(block, key, text, expected))
{
}

Properties::MalformedValue::~MalformedValue() = default;

// ---- the tree -----------------------------------------------------------------

Properties::Properties(std::string name)
	: m_name(std::move(name))
{
}

// Neither the parent nor m_childIndex is copied, since both point into the other tree; each child
// is deep-copied and re-added, which rebuilds the index and gives fresh sequence numbers.
Properties::Properties(const Properties& other)
	: m_name(other.m_name)
	, m_params(other.m_params)
	, m_paramIndex(other.m_paramIndex)
{
	m_children.reserve(other.m_children.size());
	for (const auto& c : other.m_children)
		addSubProperties(std::make_unique<Properties>(*c));
}

Properties& Properties::operator=(const Properties& other)
{
	if (this != &other)
	{
		// The copy is built before anything of this block changes, so a throwing copy leaves it
		// intact, and it also works when other is a descendant of this block.
		Properties copy(other);
		*this = std::move(copy);
	}
	return *this;
}

Properties::Properties(Properties&& other) noexcept
	// a sub-tree's name is its key in the parent's index: it stays
	: m_name(other.m_parent ? other.m_name : std::move(other.m_name))
{
	takeContent(other);
}

Properties& Properties::operator=(Properties&& other) noexcept
{
	if (this != &other)
	{
		// `other` may be a sub-tree of this one, which the assignment removes:
		// take everything out of it first
		Properties taken(std::move(other));
		// The name is saved before clear(), and setName comes last so that this block's entry in
		// its own parent's index is renamed.
		std::string name = std::move(taken.m_name);
		clear();
		takeContent(taken);
		setName(name);
	}
	return *this;
}

Properties::~Properties() = default;

// Each moved child is repointed at this block. other is left empty, but its own parent, sequence
// and counter are not touched.
void Properties::takeContent(Properties& other) noexcept
{
	m_params = std::move(other.m_params);
	m_paramIndex = std::move(other.m_paramIndex);
	m_children = std::move(other.m_children);
	m_childIndex = std::move(other.m_childIndex);
	m_nextSequence = other.m_nextSequence;
	for (auto& c : m_children)
		c->m_parent = this;
	other.m_params.clear();
	other.m_paramIndex.clear();
	other.m_children.clear();
	other.m_childIndex.clear();
}

void Properties::setName(const std::string& name)
{
	// Renaming to the same name returns early and leaves the parent's index as it is.
	if (name == m_name)
		return;
	// The parent is updated first because renameChild finds the old entry through child.m_name,
	// which must still be the old name.
	if (m_parent)
		m_parent->renameChild(*this, name);
	m_name = name;
}

void Properties::renameChild(Properties& child, const std::string& name)
{
	// Lists are sorted by m_sequence, so lower_bound finds the child and also places it under its
	// new name: moving sequence 3 into a list holding 2 and 5 gives 2, 3, 5.
	const auto bySequence = [](const Properties* c, uint64_t sequence) { return c->m_sequence < sequence; };
	const auto old = m_childIndex.find(child.m_name);
	if (old != m_childIndex.end())
	{
		ChildList& list = old->second;
		const auto at = std::lower_bound(list.begin(), list.end(), child.m_sequence, bySequence);
		if (at != list.end() && *at == &child)
			list.erase(at);
		if (list.empty())
			m_childIndex.erase(old);
	}
	ChildList& list = m_childIndex[name];
	list.insert(std::lower_bound(list.begin(), list.end(), child.m_sequence, bySequence), &child);
}

const Properties::Param* Properties::findParam(const std::string& key) const
{
	const auto it = m_paramIndex.find(key);
	// The returned pointer stays valid only until m_params grows or loses an entry.
	return it == m_paramIndex.end() ? nullptr : &m_params[it->second];
}

Properties::Param* Properties::findMutableParam(const std::string& key)
{
	const auto it = m_paramIndex.find(key);
	return it == m_paramIndex.end() ? nullptr : &m_params[it->second];
}

Properties::Param& Properties::paramEntry(const std::string& key)
{
	// The index entry is made first, pointing at the slot the push will fill; if the push throws,
	// the entry is erased so the two containers stay in step.
	const auto [it, added] = m_paramIndex.try_emplace(key, m_params.size());
	if (!added)
		return m_params[it->second];
	try
	{
		// A new entry has an empty value, no default, type None and no attributes.
		m_params.push_back(Param{key, {}, std::nullopt, PropertiesDetail::None, {}});
	}
	catch (...)
	{
		m_paramIndex.erase(it);
		throw;
	}
	return m_params.back();
}

void Properties::storeParam(Param param)
{
	const auto [it, added] = m_paramIndex.try_emplace(param.name, m_params.size());
	if (!added)
	{
		// An existing name is replaced whole and keeps its position in the order.
		m_params[it->second] = std::move(param);
		return;
	}
	try
	{
		m_params.push_back(std::move(param));
	}
	catch (...)
	{
		m_paramIndex.erase(it);
		throw;
	}
}

void Properties::setParamText(const std::string& key, std::string value, std::optional<std::string> defaultValue)
{
	Param& p = paramEntry(key);
	p.value = std::move(value);
	p.defaultValue = std::move(defaultValue);
}

bool Properties::removeParam(const std::string& key)
{
	const auto it = m_paramIndex.find(key);
	if (it == m_paramIndex.end())
		return false;
	const size_t position = it->second;
	m_paramIndex.erase(it);
	// Every later entry moves down one place, so its index is rewritten: removing position 1 of
	// four renumbers the entries at positions 2 and 3 to 1 and 2.
	m_params.erase(m_params.begin() + static_cast<std::ptrdiff_t>(position));
	for (size_t i = position; i < m_params.size(); ++i)
		m_paramIndex[m_params[i].name] = i;
	return true;
}

// This creates the parameter with an empty value when it is missing.
void Properties::setParamType(const std::string& key, PropertiesDetail::ParamType type) { paramEntry(key).type = type; }

PropertiesDetail::ParamType Properties::paramType(const std::string& key) const
{
	const Param* p = findParam(key);
	return p ? p->type : PropertiesDetail::None;
}

void Properties::setParamAttributes(const std::string& key, const std::vector<PropertiesDetail::Attribute>& attributes)
{
	paramEntry(key).attributes = attributes;
}

std::optional<std::string> Properties::paramAttribute(const std::string& param, const std::string& attribute) const
{
	const Param* p = findParam(param);
	if (!p)
		return std::nullopt;
	for (const auto& a : p->attributes)
		if (a.key == attribute)
			return a.value;
	return std::nullopt;
}

Properties* Properties::subProperties(const std::string& name, bool create)
{
	const auto it = m_childIndex.find(name);
	// With several children of one name, the earliest added is returned; subPropertiesList gives
	// all of them.
	if (it != m_childIndex.end())
		return it->second.front();
	return create ? &addSubProperties(name) : nullptr;
}

const Properties* Properties::subProperties(const std::string& name) const
{
	const auto it = m_childIndex.find(name);
	return it == m_childIndex.end() ? nullptr : it->second.front();
}

Properties& Properties::addSubProperties(const std::string& name)
{
	return addSubProperties(std::make_unique<Properties>(name));
}

Properties& Properties::addSubProperties(std::unique_ptr<Properties> child)
{
	// A null child is replaced by an empty, default-named block.
	if (!child)
		child = std::make_unique<Properties>();
	Properties& added = *child;
	added.m_parent = this;
	// Sequences come from an ever-growing counter, so push_back keeps each index list sorted.
	added.m_sequence = m_nextSequence++;
	m_children.push_back(std::move(child));
	try
	{
		m_childIndex[added.m_name].push_back(&added);
	}
	catch (...)
	{
		// If the index cannot take the child, the child is dropped again so that it is never owned
		// without being indexed.
		m_children.pop_back();
		throw;
	}
	return added;
}

std::vector<const Properties*> Properties::subPropertiesList(const std::string& name) const
{
	const auto it = m_childIndex.find(name);
	if (it == m_childIndex.end())
		return {};
	return std::vector<const Properties*>(it->second.begin(), it->second.end());
}

bool Properties::removeSubProperties(const std::string& name)
{
	const auto it = m_childIndex.find(name);
	if (it == m_childIndex.end())
		return false;
	// This removes every child of that name, not only the first.
	m_childIndex.erase(it);
	m_children.erase(std::remove_if(m_children.begin(), m_children.end(),
									[&name](const std::unique_ptr<Properties>& c) { return c->m_name == name; }),
					 m_children.end());
	return true;
}

void Properties::clear()
{
	// The name, the parent link and the sequence counter are kept.
	m_params.clear();
	m_paramIndex.clear();
	m_childIndex.clear();
	m_children.clear();
}

}    // namespace Kestrava
