#pragma once
#include <string>
namespace Kestrava {
namespace PySDKDevTools {
/// Removes the common leading indentation (blanks and tabs) of all non-blank
/// lines. With `trimBlankLines` the leading and trailing blank lines are
/// dropped as well. Lines holding only white space become empty.
std::string dedent(std::string text, bool trimBlankLines);
}    // namespace PySDKDevTools
}    // namespace Kestrava
