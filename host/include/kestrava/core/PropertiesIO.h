#pragma once
// Reading and writing Properties trees as XML.
//
// Files are outside input: the reader expands no entities and no DTD, refuses
// documents larger than kMaxDocumentBytes or nested deeper than kMaxDepth,
// and reports every failure by its result, never by crashing. The writer
// refuses documents the reader would refuse, and saves through the one
// safe-save path, so a failed write never leaves a truncated file behind.

#include <kestrava/core/Filesystem.h>
#include <kestrava/core/Properties.h>

#include <functional>
#include <memory>
#include <string>

namespace Kestrava {
namespace PropertiesIO {

enum Format : int
{
	Compact = 0,    ///< no indentation
	Indented = 1,   ///< one element per line, indented by depth
};

constexpr size_t kMaxDocumentBytes = 64u * 1024u * 1024u;
constexpr int kMaxDepth = 256;

/// XML text of `properties`. `comment`, when not empty, is written as an XML
/// comment before the root element.
std::string saveToString(const Properties& properties, Format format, const std::string& comment);
std::string saveToString(const Properties& properties, int format, const std::string& comment);

/// Writes `properties` to `path`; false when the file cannot be written or
/// would be larger than kMaxDocumentBytes.
bool saveToXML(const Properties& properties, const Filesystem::Path& path, Format format, const std::string& comment,
			   std::string* error = nullptr);

/// Parses XML text; null on malformed or oversized input.
std::unique_ptr<Properties> loadFromString(const std::string& text, std::string* error = nullptr);

/// Reads an XML file; null when it cannot be read or parsed.
std::unique_ptr<Properties> loadFromXML(const Filesystem::Path& path, std::string* error = nullptr);

/// Runs `read`, which reads values out of a tree loaded from `file`. A
/// malformed value it meets (Properties::MalformedValue) becomes IOError
/// "Cannot read '<file>': malformed value '<text>' of '<where>': expected <what>".
void readValues(const Filesystem::Path& file, const std::function<void()>& read);

}    // namespace PropertiesIO
}    // namespace Kestrava
