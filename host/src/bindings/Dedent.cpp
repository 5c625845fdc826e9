/*
 * Removes the indentation that all non-blank lines share, and can also drop blank lines at the
 * start and end. The text is split on '\n', the longest shared run of spaces and tabs is found,
 * and that many characters are cut from each non-blank line. Blank lines become empty, and the
 * lines are joined again with '\n'. For example, "  a\n    b" gives "a\n  b".
 */
#include <kestrava/bindings/Dedent.h>

#include <vector>

namespace Kestrava {
namespace PySDKDevTools {

namespace {
// A line holding only spaces, tabs and '\r' counts as blank, but '\r' never counts as indentation.
bool isBlank(const std::string& line) { return line.find_first_not_of(" \t\r") == std::string::npos; }
}    // namespace

std::string dedent(std::string text, bool trimBlankLines)
{
	std::vector<std::string> lines;
	size_t start = 0;
	while (true)
	{
		const size_t end = text.find('\n', start);
		// A text ending in '\n' yields a final empty line, so the output keeps that newline unless
		// blank lines are trimmed.
		lines.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
		if (end == std::string::npos)
			break;
		start = end + 1;
	}

	// the common indentation: the longest prefix of blanks and tabs shared by
	// every non-blank line
	std::string common;
	bool first = true;
	for (const std::string& line : lines)
	{
		if (isBlank(line))
			continue;
		const std::string indent = line.substr(0, line.find_first_not_of(" \t"));
		if (first)
		{
			common = indent;
			first = false;
			continue;
		}
		size_t n = 0;
		// Characters are compared one by one, so " \t" and "  " share only " ".
		while (n < common.size() && n < indent.size() && common[n] == indent[n])
			++n;
		common.resize(n);
	}

	// Each non-blank line begins with `common`, so the substr never starts past its end.
	for (std::string& line : lines)
		line = isBlank(line) ? std::string() : line.substr(common.size());

	size_t begin = 0, stop = lines.size();
	if (trimBlankLines)
	{
		while (begin < stop && lines[begin].empty())
			++begin;
		while (stop > begin && lines[stop - 1].empty())
			--stop;
	}
	// An empty input gives one empty line and returns "".
	std::string out;
	for (size_t i = begin; i < stop; ++i)
	{
		out += lines[i];
		if (i + 1 < stop)
			out += '\n';
	}
	return out;
}

}    // namespace PySDKDevTools
}    // namespace Kestrava
