#pragma once
// Small text helpers used throughout the host and the bindings.

#include <string>
#include <vector>

namespace Kestrava {
namespace String {

/// Replaces every occurrence of `from` (non-empty) by `to`.
std::string replaceAll(std::string text, const std::string& from, const std::string& to);
/// ASCII upper case.
std::string toUpper(std::string text);
/// ASCII lower case.
std::string toLower(std::string text);
bool contains(const std::string& text, const std::string& part);
bool startsWith(const std::string& text, const std::string& prefix);
bool endsWith(const std::string& text, const std::string& suffix);
/// Splits on any of `separators`, dropping empty pieces.
std::vector<std::string> split(const std::string& text, const std::string& separators = " \t\r\n");
std::string trim(const std::string& text);
/// "1 image", "13 images": a count of `noun` (whose plural adds "s"), for
/// messages.
std::string countOf(int count, const std::string& noun);

}    // namespace String
}    // namespace Kestrava
