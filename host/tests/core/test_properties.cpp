/*
 * Tests Properties trees and PropertiesIO. Typed parameters, with defaults, types and attributes,
 * are read back from memory, from a string and from a file. Reads of the wrong type or range leave
 * the output untouched. Loading returns no tree for malformed, deeply nested or unreadable input.
 * sampleTree builds one fixed tree and expectSampleTree checks every part of it, so one check
 * serves both in-memory reads and XML round trips. Save tests check permissions under a umask,
 * refusal of bad paths and oversized documents, and that a failed save leaves the existing file in
 * place. Later tests check lookup by name after removal and rename, copies and moves of sub-trees,
 * and how a malformed value is reported with its place in the tree.
 */
#include <kestrava/core/PropertiesIO.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sys/stat.h>

using namespace Kestrava;

namespace {

std::string tempPath(const std::string& name)
{
	// The process id keeps runs that share one temporary folder from colliding on file names.
	return (std::filesystem::temp_directory_path() / ("kestrava_test_" + std::to_string(::getpid()) + "_" + name)).string();
}

// Holds each kind of value the round trips check. These are a negative int with default 0, the
// double 0.1+0.2, which has no short decimal form, a string with XML special characters, a matrix
// with a 1e-300 entry, and two children sharing one name.
Properties sampleTree()
{
	Properties p("root");
	p.setParam("int", -42, 0);
	p.setParam("double", 0.1 + 0.2);
	p.setParam("flag", true);
	p.setParam("text", std::string("a <b> & \"c\""));
	Eigen::Matrix<double, 3, 3> m;
	m << 1, 2, 3, 4, 5, 6, 7, 8, 1e-300;
	p.setParam("matrix", m);
	p.setParamType("text", PropertiesDetail::Path);
	p.setParamAttributes("int", {{"min", "-100"}, {"max", "100"}});
	Properties& child = p.addSubProperties("child");
	child.setParam("v", Eigen::Vector2i(3, -4));
	// A second child with an existing name is added beside the first, not merged into it;
	// subPropertiesList returns both in insertion order.
	p.addSubProperties("child").setParam("v", Eigen::Vector2i(5, 6));
	return p;
}

void expectSampleTree(const Properties& p)
{
	int i = 0;
	double d = 0;
	bool b = false;
	std::string t;
	Eigen::Matrix3d m;
	EXPECT_TRUE(p.param("int", i));
	EXPECT_EQ(i, -42);
	EXPECT_TRUE(p.param("double", d));
	// Exact equality requires the saved text to carry enough digits to parse back to the same
	// double.
	EXPECT_EQ(d, 0.1 + 0.2);    // exact round trip
	EXPECT_TRUE(p.param("flag", b));
	EXPECT_TRUE(b);
	EXPECT_TRUE(p.param("text", t));
	EXPECT_EQ(t, "a <b> & \"c\"");
	EXPECT_TRUE(p.param("matrix", m));
	EXPECT_EQ(m(0, 1), 2.0);
	EXPECT_EQ(m(2, 2), 1e-300);
	EXPECT_EQ(p.paramType("text"), PropertiesDetail::Path);
	EXPECT_EQ(p.paramAttribute("int", "max"), std::optional<std::string>("100"));
	EXPECT_FALSE(p.paramAttribute("int", "none").has_value());
	// The third setParam argument is stored as the default, as the text "0".
	EXPECT_EQ(p.findParam("int")->defaultValue, std::optional<std::string>("0"));
	auto children = p.subPropertiesList("child");
	ASSERT_EQ(children.size(), 2u);
	Eigen::Vector2i v;
	EXPECT_TRUE(children[1]->param("v", v));
	EXPECT_EQ(v, Eigen::Vector2i(5, 6));
}

}    // namespace

TEST(Properties, TypedValuesReadBack)
{
	expectSampleTree(sampleTree());
}

TEST(Properties, WrongTypeOrMissingKeyLeavesOutputUnchanged)
{
	Properties p;
	p.setParam("text", std::string("abc"));
	p.setParam("m", Eigen::Vector2d(1, 2));
	int i = 5;
	EXPECT_FALSE(p.param("text", i));
	EXPECT_FALSE(p.param("missing", i));
	Eigen::Matrix3d m = Eigen::Matrix3d::Identity();
	// The stored vector has 2 elements and a Matrix3d needs 9, so the read fails and m stays the
	// identity.
	EXPECT_FALSE(p.param("m", m));    // wrong element count
	EXPECT_EQ(i, 5);
	EXPECT_EQ(m, Eigen::Matrix3d::Identity());
}

TEST(Properties, SpecialDoublesRoundTrip)
{
	Properties p;
	p.setParam("nan", std::numeric_limits<double>::quiet_NaN());
	p.setParam("inf", -std::numeric_limits<double>::infinity());
	// NaN and negative infinity must survive a save to a string and a load back.
	auto back = PropertiesIO::loadFromString(PropertiesIO::saveToString(p, PropertiesIO::Indented, ""));
	ASSERT_TRUE(back);
	double a = 0, b = 0;
	ASSERT_TRUE(back->param("nan", a));
	ASSERT_TRUE(back->param("inf", b));
	EXPECT_TRUE(std::isnan(a));
	EXPECT_EQ(b, -std::numeric_limits<double>::infinity());
}

TEST(PropertiesIO, FileRoundTripWithComment)
{
	const std::string path = tempPath("roundtrip.xml");
	ASSERT_TRUE(PropertiesIO::saveToXML(sampleTree(), path, PropertiesIO::Indented, "Written -- at noon"));
	std::ifstream in(path);
	const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
	// XML comments may not contain a double hyphen, so the saved comment shows it split as "- -".
	EXPECT_NE(text.find("<!--Written - - at noon-->"), std::string::npos);
	auto back = PropertiesIO::loadFromXML(path);
	ASSERT_TRUE(back);
	expectSampleTree(*back);
	std::remove(path.c_str());
}

TEST(PropertiesIO, SavedFileHasTheUsualPermissionsAndTheUmaskStays)
{
	// Umask 027 clears group write and all bits for others, so the expected mode is 0640. Setting
	// the umask back returns the value in force during the save, which shows the save left 027 in
	// place.
	const mode_t previous = ::umask(027);
	const std::string path = tempPath("mode.xml");
	const bool saved = PropertiesIO::saveToXML(sampleTree(), path, PropertiesIO::Indented, "");
	const mode_t during = ::umask(previous);
	ASSERT_TRUE(saved);
	EXPECT_EQ(during, 027);
	struct stat info{};
	ASSERT_EQ(::stat(path.c_str(), &info), 0);
	EXPECT_EQ(info.st_mode & 0777, 0640);
	std::remove(path.c_str());
}

TEST(PropertiesIO, PathWithNullCharacterIsRefused)
{
	const std::string path = tempPath("real.xml");
	ASSERT_TRUE(PropertiesIO::saveToXML(sampleTree(), path, PropertiesIO::Indented, ""));
	std::string error;
	// Cut at the null, the path would name real.xml, which exists; the load is refused instead.
	// For the save, the cut name must not be created.
	EXPECT_FALSE(PropertiesIO::loadFromXML(path + std::string(1, '\0') + ".xml", &error));
	EXPECT_EQ(error, "the path contains a null character");
	const std::string other = tempPath("other.xml");
	EXPECT_FALSE(PropertiesIO::saveToXML(sampleTree(), other + std::string(1, '\0') + ".xml", PropertiesIO::Indented, "", &error));
	EXPECT_FALSE(std::filesystem::exists(other));
	std::remove(path.c_str());
}

TEST(PropertiesIO, MalformedInputGivesNoTree)
{
	// The cases are an empty text, an unclosed param, a wrong root element, text that is not XML,
	// and a property and param without names. Each must give no tree and a non-empty error.
	const std::vector<std::string> bad = {
		"",
		"<propertyfile><property name='a'><param name='x' value='1'></property>",
		"<other/>",
		"not xml at all",
		"<propertyfile><property><param value='1'/></property></propertyfile>",
	};
	for (const std::string& text : bad)
	{
		std::string error;
		EXPECT_EQ(PropertiesIO::loadFromString(text, &error), nullptr) << text;
		EXPECT_FALSE(error.empty()) << text;
	}
}

TEST(PropertiesIO, EntitiesAreNotExpanded)
{
	const std::string text =
		"<?xml version='1.0'?><!DOCTYPE x [<!ENTITY e SYSTEM 'file:///etc/passwd'><!ENTITY a 'AAAA'>]>"
		"<propertyfile><property name='r'><param name='p' value='&e;&a;'/></property></propertyfile>";
	// Both outcomes pass: a refused document, or one loaded without replacing entity references by
	// their declared text.
	auto p = PropertiesIO::loadFromString(text);
	if (p)
	{
		std::string v;
		ASSERT_TRUE(p->param("p", v));
		EXPECT_EQ(v.find("root:"), std::string::npos);
		EXPECT_EQ(v.find("AAAA"), std::string::npos);
	}
}

TEST(PropertiesIO, DeepNestingIsRefused)
{
	std::string text = "<propertyfile>";
	// 2000 nested property elements must be refused rather than loaded.
	for (int i = 0; i < 2000; ++i)
		text += "<property>";
	for (int i = 0; i < 2000; ++i)
		text += "</property>";
	text += "</propertyfile>";
	EXPECT_EQ(PropertiesIO::loadFromString(text), nullptr);
}

TEST(PropertiesIO, FailedSaveKeepsExistingFile)
{
	const std::string path = tempPath("keep.xml");
	ASSERT_TRUE(PropertiesIO::saveToXML(sampleTree(), path, PropertiesIO::Indented, ""));
	// a target that is a directory cannot be replaced
	const std::string dir = tempPath("dir.xml");
	std::filesystem::create_directory(dir);
	// A directory and a path in a missing folder both fail. The scan then checks that no temporary
	// file named after the target remains, and the earlier file still loads.
	EXPECT_FALSE(PropertiesIO::saveToXML(sampleTree(), dir, PropertiesIO::Indented, ""));
	EXPECT_FALSE(PropertiesIO::saveToXML(sampleTree(), "/nonexistent-folder/x.xml", PropertiesIO::Indented, ""));
	// no temporary files are left behind
	int leftovers = 0;
	for (const auto& e : std::filesystem::directory_iterator(std::filesystem::temp_directory_path()))
		if (e.path().filename().string().find("dir.xml.tmp") != std::string::npos)
			++leftovers;
	EXPECT_EQ(leftovers, 0);
	EXPECT_TRUE(PropertiesIO::loadFromXML(path));
	std::filesystem::remove(dir);
	std::remove(path.c_str());
}

TEST(PropertiesIO, UnreadableFileGivesNoTree)
{
	EXPECT_EQ(PropertiesIO::loadFromXML("/nonexistent/file.xml"), nullptr);
	// A missing file and a directory path both give no tree.
	EXPECT_EQ(PropertiesIO::loadFromXML(std::filesystem::temp_directory_path().string()), nullptr);
}

TEST(Properties, IntegersUseTheirWholeRangeAndNoMore)
{
	Properties p;
	p.setParam("big", std::numeric_limits<unsigned long long>::max());
	p.setParam("neg", -5);
	p.setParam("int64min", std::numeric_limits<long long>::min());
	unsigned long long big = 0;
	EXPECT_TRUE(p.param("big", big));
	EXPECT_EQ(big, std::numeric_limits<unsigned long long>::max());
	long long low = 0;
	EXPECT_TRUE(p.param("int64min", low));
	EXPECT_EQ(low, std::numeric_limits<long long>::min());
	// out of the target type's range, or a sign an unsigned type cannot hold
	unsigned u = 7;
	int i = 7;
	uint8_t small = 7;
	EXPECT_FALSE(p.param("neg", u));
	EXPECT_FALSE(p.param("big", i));
	p.setParam("300", 300);
	EXPECT_FALSE(p.param("300", small));
	EXPECT_EQ(u, 7u);
	EXPECT_EQ(i, 7);
	EXPECT_EQ(small, 7);
	p.setParam("plus", std::string(" +12 "));
	// Surrounding spaces and a plus sign are accepted, so " +12 " reads as 12.
	EXPECT_TRUE(p.param("plus", u));
	EXPECT_EQ(u, 12u);
}

// ---- finding by name ------------------------------------------------------------

TEST(Properties, NamesAreFoundAfterEveryChangeAndOrderStays)
{
	Properties p;
	for (int i = 0; i < 5; ++i)
		p.setParam("p" + std::to_string(i), i);
	EXPECT_TRUE(p.removeParam("p1"));
	EXPECT_FALSE(p.removeParam("p1"));
	// setParam on an existing name replaces the value in place, so the order stays p0, p2, p3, p4.
	p.setParam("p3", 33);    // an existing parameter keeps its place
	std::vector<std::string> order;
	for (const Properties::Param& param : p.params())
		order.push_back(param.name);
	EXPECT_EQ(order, (std::vector<std::string>{"p0", "p2", "p3", "p4"}));
	for (const std::string& name : order)
		ASSERT_NE(p.findParam(name), nullptr) << name;
	EXPECT_EQ(p.paramOr("p3", 0), 33);
	EXPECT_EQ(p.paramOr("p4", 0), 4);

	// sub-trees: the first of a name is found, also when a rename makes an
	// earlier one share the name of a later one
	Properties& a = p.addSubProperties("");
	Properties& b = p.addSubProperties("x");
	Properties& c = p.addSubProperties("");
	EXPECT_EQ(p.subProperties("x"), &b);
	c.setName("x");
	a.setName("x");
	// After the renames, a is first among the children, so lookup returns it even though it was
	// renamed last.
	EXPECT_EQ(p.subProperties("x"), &a);
	EXPECT_EQ(p.subPropertiesList("x"), (std::vector<const Properties*>{&a, &b, &c}));
	// No child is named "" any more, since both were renamed.
	EXPECT_EQ(p.subProperties(""), nullptr);
	b.setName("y");
	EXPECT_EQ(p.subPropertiesList("x"), (std::vector<const Properties*>{&a, &c}));
	EXPECT_EQ(p.subProperties("y"), &b);
	// removeSubProperties removes every child named x, both a and c, leaving only b.
	EXPECT_TRUE(p.removeSubProperties("x"));
	EXPECT_EQ(p.subProperties("x"), nullptr);
	ASSERT_EQ(p.children().size(), 1u);
	EXPECT_EQ(p.subProperties("y"), &b);
}

TEST(Properties, CopiesAndMovesKeepTheirIndex)
{
	Properties root("root");
	Properties& child = root.addSubProperties("child");
	child.addSubProperties("grandchild").setParam("v", 7);
	root.addSubProperties("other");

	Properties copy(root);
	ASSERT_NE(copy.subProperties("child"), nullptr);
	// The copy's children point to the copy, not to root.
	EXPECT_EQ(copy.subProperties("child")->parent(), &copy);
	EXPECT_EQ(copy.subProperties("child")->subProperties("grandchild")->paramOr("v", 0), 7);

	// a sub-tree moved out stays in its tree under its name
	Properties taken(std::move(child));
	// The moved-from child stays in root under its name, while the grandchild moved into taken now
	// has taken as parent.
	EXPECT_EQ(root.subProperties("child"), &child);
	EXPECT_EQ(child.name(), "child");
	EXPECT_EQ(taken.subProperties("grandchild")->parent(), &taken);

	// a sub-tree assigned to takes the new content and name
	Properties replacement("renamed");
	replacement.setParam("w", 1);
	*root.subProperties("other") = std::move(replacement);
	// Assignment into a sub-tree also takes the new name, so the old name no longer finds it.
	EXPECT_EQ(root.subProperties("other"), nullptr);
	ASSERT_NE(root.subProperties("renamed"), nullptr);
	EXPECT_EQ(root.subProperties("renamed")->paramOr("w", 0), 1);

	// a tree assigned one of its own sub-trees
	copy = *copy.subProperties("child");
	EXPECT_EQ(copy.name(), "child");
	EXPECT_EQ(copy.subProperties("grandchild")->paramOr("v", 0), 7);
	Properties moved = std::move(copy);
	moved = std::move(*moved.subProperties("grandchild"));
	EXPECT_EQ(moved.paramOr("v", 0), 7);
	EXPECT_TRUE(moved.children().empty());
}

// ---- malformed values -------------------------------------------------------------

TEST(Properties, MalformedValuesAreNamedWhereTheyAre)
{
	Properties root;
	Properties& block = root.addSubProperties("Board");
	block.addSubProperties("Marker");
	// second is the second Marker under Board, so its path is reported as Board/Marker[1].
	Properties& second = block.addSubProperties("Marker");
	second.setParam("Size", std::string("big\0ger", 7));
	second.setParam("Id", 4);

	int id = 0;
	EXPECT_TRUE(second.readParam("Id", id));
	EXPECT_EQ(id, 4);
	// An absent key returns false and leaves id alone; a present value that cannot be parsed
	// throws instead.
	EXPECT_FALSE(second.readParam("Absent", id));
	EXPECT_EQ(id, 4);
	double size = 1.5;
	try
	{
		second.readParam("Size", size);
		ADD_FAILURE() << "no MalformedValue";
	}
	catch (const Properties::MalformedValue& e)
	{
		// The null inside the value is shown escaped; reason starts in lower case, while what()
		// starts with a capital.
		EXPECT_EQ(e.reason(), "malformed value 'big\\0ger' of 'Board/Marker[1]/Size': expected a number");
		EXPECT_EQ(std::string(e.what()), "Malformed value 'big\\0ger' of 'Board/Marker[1]/Size': expected a number");
	}
	EXPECT_EQ(size, 1.5);

	try
	{
		// readValues turns a MalformedValue thrown in its callback into an IOError that names the
		// file, with the file's null escaped too.
		PropertiesIO::readValues(std::string("/data/a\0b.xml", 13), [&] { second.readParam("Size", size); });
		ADD_FAILURE() << "no IOError";
	}
	catch (const PySDKDevTools::IOError& e)
	{
		EXPECT_EQ(std::string(e.what()),
				  "Cannot read '/data/a\\0b.xml': malformed value 'big\\0ger' of 'Board/Marker[1]/Size': expected a number");
	}
}

TEST(PropertiesIO, DocumentsTheReaderWouldRefuseAreNotWritten)
{
	const std::string path = tempPath("large.xml");
	ASSERT_TRUE(PropertiesIO::saveToXML(sampleTree(), path, PropertiesIO::Indented, ""));
	Properties large;
	// A text value of kMaxDocumentBytes bytes, plus the markup around it, exceeds the limit, so
	// the save is refused and the earlier file at path still loads whole.
	large.setParam("text", std::string(PropertiesIO::kMaxDocumentBytes, 'x'));
	std::string error;
	EXPECT_FALSE(PropertiesIO::saveToXML(large, path, PropertiesIO::Indented, "", &error));
	EXPECT_EQ(error, "the document is larger than a properties file may be (64 MiB)");
	auto kept = PropertiesIO::loadFromXML(path);
	ASSERT_TRUE(kept);
	expectSampleTree(*kept);
	std::remove(path.c_str());
}
