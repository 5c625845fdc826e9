/*
 * Reads and writes a Properties tree as XML through pugixml. Writing builds a document with a
 * declaration, an optional comment and a "propertyfile" root at version 1, holding one nested
 * "property" element per block whose "param" children carry values, defaults, types and
 * "attribute" elements. Files are written through Filesystem::safeSaveBytes. Reading enforces
 * kMaxDocumentBytes and kMaxDepth, turns off DOCTYPE parsing and rebuilds the tree from the root's
 * first "property" element. Failures come back as null or false, with the reason stored through an
 * optional string pointer.
 */
#include <kestrava/core/PropertiesIO.h>
#include <kestrava/core/SafeSave.h>

#include <pugixml.hpp>

#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace Kestrava {
namespace PropertiesIO {

namespace {

// Element and attribute names of the file format.
constexpr const char* kRootElement = "propertyfile";
constexpr const char* kPropertyElement = "property";
constexpr const char* kParamElement = "param";
constexpr const char* kAttributeElement = "attribute";

// The error pointer may be null, in which case the text is dropped.
void setError(std::string* error, const std::string& text)
{
	if (error)
		*error = text;
}

void writeTree(const Properties& p, pugi::xml_node node)
{
	node.append_attribute("name").set_value(p.name().c_str());
	for (const Properties::Param& param : p.params())
	{
		pugi::xml_node e = node.append_child(kParamElement);
		e.append_attribute("name").set_value(param.name.c_str());
		e.append_attribute("value").set_value(param.value.c_str());
		if (param.defaultValue)
			e.append_attribute("default").set_value(param.defaultValue->c_str());
		// Type None is omitted, which readers take as None again; other types are written as their
		// integer value.
		if (param.type != PropertiesDetail::None)
			e.append_attribute("type").set_value(static_cast<int>(param.type));
		for (const auto& a : param.attributes)
		{
			pugi::xml_node ae = e.append_child(kAttributeElement);
			ae.append_attribute("name").set_value(a.key.c_str());
			ae.append_attribute("value").set_value(a.value.c_str());
		}
	}
	for (const auto& child : p.children())
		writeTree(*child, node.append_child(kPropertyElement));
}

bool readTree(const pugi::xml_node& node, Properties& p, int depth, std::string* error)
{
	// The top block is read at depth 0, so at most kMaxDepth + 1 nested levels are accepted, and
	// the recursion stays bounded.
	if (depth > kMaxDepth)
	{
		setError(error, "document nested too deeply");
		return false;
	}
	// A missing name attribute gives the empty name.
	p.setName(node.attribute("name").as_string());
	for (pugi::xml_node child : node.children())
	{
		// Text, comment and processing-instruction nodes between elements are skipped.
		if (child.type() != pugi::node_element)
			continue;
		if (std::strcmp(child.name(), kParamElement) == 0)
		{
			const pugi::xml_attribute name = child.attribute("name");
			if (!name)
			{
				setError(error, "parameter without a name");
				return false;
			}
			Properties::Param param{name.as_string(), {}, std::nullopt, PropertiesDetail::None, {}};
			if (pugi::xml_attribute d = child.attribute("default"))
				param.defaultValue = d.as_string();
			// The value attribute wins; without it the element's text is used, so <param
			// name="x">5</param> is also read.
			if (pugi::xml_attribute v = child.attribute("value"))
				param.value = v.as_string();
			else
				param.value = child.text().as_string();
			if (pugi::xml_attribute t = child.attribute("type"))
				param.type = static_cast<PropertiesDetail::ParamType>(t.as_int());
			for (pugi::xml_node a : child.children(kAttributeElement))
				param.attributes.push_back({a.attribute("name").as_string(), a.attribute("value").as_string()});
			// storeParam makes a repeated name replace the earlier parameter, keeping that
			// parameter's position.
			p.storeParam(std::move(param));
		}
		else if (std::strcmp(child.name(), kPropertyElement) == 0)
		{
			// On failure the half-read tree is abandoned, since parse then returns null.
			Properties& sub = p.addSubProperties(child.attribute("name").as_string());
			if (!readTree(child, sub, depth + 1, error))
				return false;
		}
		// unknown elements are ignored: newer writers may add some
	}
	return true;
}

std::string toText(const pugi::xml_document& doc, Format format)
{
	std::ostringstream out;
	// Indented output uses tabs, and Compact writes the document in raw form with no added
	// whitespace.
	const unsigned flags = format == Indented ? pugi::format_default : pugi::format_raw;
	doc.save(out, "\t", flags, pugi::encoding_utf8);
	return out.str();
}

pugi::xml_document buildDocument(const Properties& properties, const std::string& comment)
{
	pugi::xml_document doc;
	pugi::xml_node decl = doc.append_child(pugi::node_declaration);
	decl.append_attribute("version").set_value("1.0");
	decl.append_attribute("encoding").set_value("utf-8");
	if (!comment.empty())
	{
		// "--" may not appear inside an XML comment
		std::string safe = comment;
		// This repeats until no "--" is left: "---" becomes "- --" and then "- - -".
		for (size_t pos; (pos = safe.find("--")) != std::string::npos;)
			safe.replace(pos, 2, "- -");
		// A trailing '-' would run into the closing "-->", so a space is added after it.
		if (!safe.empty() && safe.back() == '-')
			safe += ' ';
		doc.append_child(pugi::node_comment).set_value(safe.c_str());
	}
	pugi::xml_node root = doc.append_child(kRootElement);
	root.append_attribute("version").set_value("1");
	writeTree(properties, root.append_child(kPropertyElement));
	return doc;
}

std::unique_ptr<Properties> parse(const char* data, size_t size, std::string* error)
{
	// Oversized input is refused before the parser allocates anything for it.
	if (size > kMaxDocumentBytes)
	{
		setError(error, "document too large");
		return nullptr;
	}
	pugi::xml_document doc;
	// No DOCTYPE processing: pugixml never expands entities beyond the
	// predefined ones and character references.
	const unsigned options = pugi::parse_default & ~pugi::parse_doctype;
	const pugi::xml_parse_result result = doc.load_buffer(data, size, options, pugi::encoding_auto);
	if (!result)
	{
		setError(error, std::string("malformed XML: ") + result.description());
		return nullptr;
	}
	pugi::xml_node root = doc.child(kRootElement);
	if (!root)
	{
		setError(error, "not a properties document");
		return nullptr;
	}
	// A root without a "property" child yields an empty, unnamed tree rather than an error.
	pugi::xml_node top = root.child(kPropertyElement);
	auto properties = std::make_unique<Properties>();
	if (top && !readTree(top, *properties, 0, error))
		return nullptr;
	return properties;
}

}    // namespace

std::string saveToString(const Properties& properties, Format format, const std::string& comment)
{
	return toText(buildDocument(properties, comment), format);
}

std::string saveToString(const Properties& properties, int format, const std::string& comment)
{
	// Every int other than Compact is treated as Indented.
	return saveToString(properties, format == Compact ? Compact : Indented, comment);
}

bool saveToXML(const Properties& properties, const Filesystem::Path& path, Format format, const std::string& comment,
			   std::string* error)
{
	const std::string target = path.str();
	if (target.empty())
	{
		setError(error, "empty path");
		return false;
	}
	if (Filesystem::hasNullCharacter(target))
	{
		setError(error, "the path contains a null character");
		return false;
	}
	const std::string text = saveToString(properties, format, comment);
	// The size limit is shown in MiB by shifting right 20 bits.
	if (text.size() > kMaxDocumentBytes)
	{
		// the reader would refuse it
		setError(error, "the document is larger than a properties file may be (" +
							std::to_string(kMaxDocumentBytes >> 20) + " MiB)");
		return false;
	}

	try
	{
		// Exceptions from the save become error text and a false result.
		Filesystem::safeSaveBytes(target, text);
	}
	catch (const std::exception& e)
	{
		setError(error, e.what());
		return false;
	}
	return true;
}

void readValues(const Filesystem::Path& file, const std::function<void()>& read)
{
	try
	{
		read();
	}
	catch (const Properties::MalformedValue& e)
	{
		// Only MalformedValue is rewritten to name the file; other exceptions from read pass
		// through unchanged.
		throw PySDKDevTools::IOError(("Cannot read '" + Filesystem::printablePath(file.str()) + "': " + e.reason()).c_str());
	}
}

std::unique_ptr<Properties> loadFromString(const std::string& text, std::string* error)
{
	return parse(text.data(), text.size(), error);
}

std::unique_ptr<Properties> loadFromXML(const Filesystem::Path& path, std::string* error)
{
	if (Filesystem::hasNullCharacter(path.str()))
	{
		setError(error, "the path contains a null character");
		return nullptr;
	}
	// The guard holds the file for reading during the load and throws IOError when the file is
	// marked as half-written.
	const Filesystem::LoadGuard reading(path.str());
	struct stat st{};
	// stat follows symlinks, and anything but a regular file, such as a folder or device, is
	// refused.
	if (::stat(path.str().c_str(), &st) != 0 || !S_ISREG(st.st_mode))
	{
		setError(error, "cannot open file");
		return nullptr;
	}
	if (static_cast<unsigned long long>(st.st_size) > kMaxDocumentBytes)
	{
		setError(error, "document too large");
		return nullptr;
	}
	std::ifstream in(path.str(), std::ios::binary);
	if (!in)
	{
		setError(error, "cannot open file");
		return nullptr;
	}
	std::string data;
	data.resize(static_cast<size_t>(st.st_size));
	in.read(data.data(), static_cast<std::streamsize>(data.size()));
	// The string is shrunk to the bytes actually read, in case the file got shorter after stat.
	data.resize(static_cast<size_t>(in.gcount()));
	return parse(data.data(), data.size(), error);
}

}    // namespace PropertiesIO
}    // namespace Kestrava
