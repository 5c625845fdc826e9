/*
 * Byte-wise string helpers: replacement, ASCII case change, substring, prefix and suffix tests,
 * splitting, trimming and a counted noun. Each stands alone on std::string and shares no state;
 * those that return a changed string take their input by value.
 */
#include <kestrava/core/String.h>

#include <algorithm>

namespace Kestrava {
namespace String {

std::string replaceAll(std::string text, const std::string& from, const std::string& to)
{
	// An empty pattern would match at every position without advancing, so the text comes back
	// unchanged.
	if (from.empty())
		return text;
	size_t pos = 0;
	while ((pos = text.find(from, pos)) != std::string::npos)
	{
		text.replace(pos, from.size(), to);
		// Stepping past the inserted text keeps a replacement that contains the pattern from being
		// matched again: "a" to "aa" on "aa" gives "aaaa".
		pos += to.size();
	}
	return text;
}

std::string toUpper(std::string text)
{
	// Only ASCII letters change; bytes of multibyte UTF-8 characters lie outside a to z and stay
	// as they are.
	for (char& c : text)
		if (c >= 'a' && c <= 'z')
			c = static_cast<char>(c - 'a' + 'A');
	return text;
}

std::string toLower(std::string text)
{
	for (char& c : text)
		if (c >= 'A' && c <= 'Z')
			c = static_cast<char>(c - 'A' + 'a');
	return text;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

bool startsWith(const std::string& text, const std::string& prefix)
{
	return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

bool endsWith(const std::string& text, const std::string& suffix)
{
	return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::vector<std::string> split(const std::string& text, const std::string& separators)
{
	std::vector<std::string> out;
	size_t start = 0;
	while (start <= text.size())
	{
		const size_t end = text.find_first_of(separators, start);
		const size_t stop = end == std::string::npos ? text.size() : end;
		// Runs of separators and separators at either end yield no empty pieces: "a,,b," split on
		// "," gives "a" and "b".
		if (stop > start)
			out.push_back(text.substr(start, stop - start));
		if (end == std::string::npos)
			break;
		start = end + 1;
	}
	return out;
}

std::string trim(const std::string& text)
{
	const char* ws = " \t\r\n";
	const size_t b = text.find_first_not_of(ws);
	if (b == std::string::npos)
		return {};
	const size_t e = text.find_last_not_of(ws);
	return text.substr(b, e - b + 1);
}

std::string countOf(int count, const std::string& noun)
{
	// Every count but 1 takes the plural, so 0 gives "0 items".
	return std::to_string(count) + " " + noun + (count == 1 ? "" : "s");
}

}    // namespace String
}    // namespace Kestrava
