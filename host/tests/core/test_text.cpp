/*
 * Runs table-driven checks of the text helpers. dedent strips the indentation shared by the
 * non-blank lines, and with trim it also drops the leading and trailing blank lines. The String
 * helpers replace, uppercase and test suffixes and substrings. Path::fullExtension returns
 * everything after the first dot of the last path component.
 */
#include <kestrava/bindings/Dedent.h>
#include <kestrava/core/Filesystem.h>
#include <kestrava/core/String.h>

#include <gtest/gtest.h>

using namespace Kestrava;

TEST(Dedent, RemovesCommonIndentation)
{
	struct Case
	{
		std::string in;
		bool trim;
		std::string out;
	};
	const std::vector<Case> cases = {
		{"\n\tFirst line.\n\t\tIndented.\n\n\tLast.\n", true, "First line.\n\tIndented.\n\nLast."},
		{"\n\tFirst line.\n\tLast.\n", false, "\nFirst line.\nLast.\n"},
		{"    a\n  b\n", true, "  a\nb"},
		{"no indent", true, "no indent"},
		{"\t \n\tx\n", true, "x"},
		{"", true, ""},
	};
	for (const Case& c : cases)
		EXPECT_EQ(PySDKDevTools::dedent(c.in, c.trim), c.out) << c.in;
}

TEST(Strings, Helpers)
{
	EXPECT_EQ(String::toUpper(String::replaceAll("onnx-runtime-x", "-", "_")), "ONNX_RUNTIME_X");
	// Inserted text is not searched again, so each of the three a becomes aa, giving six.
	EXPECT_EQ(String::replaceAll("aaa", "a", "aa"), "aaaaaa");
	EXPECT_TRUE(String::endsWith("file.xml", "xml"));
	EXPECT_TRUE(String::endsWith("filexml", "xml"));
	// A suffix longer than the string never matches.
	EXPECT_FALSE(String::endsWith("ml", "xml"));
	EXPECT_TRUE(String::contains("torch,onnx", "onnx"));
}

TEST(Paths, FullExtension)
{
	EXPECT_EQ(Filesystem::Path("a/b/c.tar.gz").fullExtension(), "tar.gz");
	// A dot in a directory name or at the start of the name does not begin an extension.
	EXPECT_EQ(Filesystem::Path("dir.d/file").fullExtension(), "");
	EXPECT_EQ(Filesystem::Path("marker.xml.bak").fullExtension(), "xml.bak");
	EXPECT_EQ(Filesystem::Path(".hidden").fullExtension(), "");
	EXPECT_EQ(Filesystem::Path("markerxml").fullExtension(), "");
}
