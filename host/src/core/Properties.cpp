#include <kestrava/core/Properties.h>

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <utility>

namespace Kestrava {

namespace PropertiesDetail {

bool parseDouble(const std::string& text, double& out)
{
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

Properties::Properties(std::string name)
	: m_name(std::move(name))
{
}

Properties::Properties(const Properties& other)
	: m_name(other.m_name)
	, m_params(other.m_params)
{
	m_children.reserve(other.m_children.size());
	for (const auto& c : other.m_children)
		m_children.push_back(std::make_unique<Properties>(*c));
}

Properties& Properties::operator=(const Properties& other)
{
	if (this != &other)
	{
		Properties copy(other);
		*this = std::move(copy);
	}
	return *this;
}

Properties::~Properties() = default;

const Properties::Param* Properties::findParam(const std::string& key) const
{
	for (const Param& p : m_params)
		if (p.name == key)
			return &p;
	return nullptr;
}

Properties::Param* Properties::findMutableParam(const std::string& key)
{
	for (Param& p : m_params)
		if (p.name == key)
			return &p;
	return nullptr;
}

Properties::Param& Properties::paramEntry(const std::string& key)
{
	if (Param* p = findMutableParam(key))
		return *p;
	m_params.push_back(Param{key, {}, std::nullopt, PropertiesDetail::None, {}});
	return m_params.back();
}

void Properties::setParamText(const std::string& key, std::string value, std::optional<std::string> defaultValue)
{
	Param& p = paramEntry(key);
	p.value = std::move(value);
	p.defaultValue = std::move(defaultValue);
}

bool Properties::removeParam(const std::string& key)
{
	for (auto it = m_params.begin(); it != m_params.end(); ++it)
		if (it->name == key)
		{
			m_params.erase(it);
			return true;
		}
	return false;
}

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
	for (auto& c : m_children)
		if (c->m_name == name)
			return c.get();
	return create ? &addSubProperties(name) : nullptr;
}

const Properties* Properties::subProperties(const std::string& name) const
{
	for (const auto& c : m_children)
		if (c->m_name == name)
			return c.get();
	return nullptr;
}

Properties& Properties::addSubProperties(const std::string& name)
{
	m_children.push_back(std::make_unique<Properties>(name));
	return *m_children.back();
}

Properties& Properties::addSubProperties(std::unique_ptr<Properties> child)
{
	if (!child)
		child = std::make_unique<Properties>();
	m_children.push_back(std::move(child));
	return *m_children.back();
}

std::vector<const Properties*> Properties::subPropertiesList(const std::string& name) const
{
	std::vector<const Properties*> out;
	for (const auto& c : m_children)
		if (c->m_name == name)
			out.push_back(c.get());
	return out;
}

bool Properties::removeSubProperties(const std::string& name)
{
	const size_t before = m_children.size();
	for (auto it = m_children.begin(); it != m_children.end();)
		it = (*it)->m_name == name ? m_children.erase(it) : it + 1;
	return m_children.size() != before;
}

void Properties::clear()
{
	m_params.clear();
	m_children.clear();
}

}    // namespace Kestrava
