// Checks of ply and pcd headers against the size of their file.
//
// The ply and pcd readers size their buffers from the counts in the file
// header before they read any data, so a file of a few hundred bytes whose
// header claims a billion points would make them allocate tens of GiB. The
// header is therefore read here first, the way those readers read it, and the
// file refused when it is too short to hold what the header declares. A header
// that the readers would read differently from this code (or from uninitialised
// values) is refused as well.

#include "IOCommon.h"
#include "PlyLayout.h"

#include <kestrava/core/String.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <locale>
#include <sstream>
#include <stdexcept>
#include <utility>
#include <vector>

namespace Kestrava {
namespace DataIO {
namespace Detail {

namespace {

/// Real headers take a few hundred bytes; anything much longer is not one.
constexpr size_t MaxHeaderBytes = 64 * 1024;
/// The pcd size fields that follow the header of compressed data.
constexpr size_t CompressedSizesBytes = 8;
/// An LZF back reference of 3 bytes expands to at most 264 bytes, so no
/// compressed cloud expands more than about 88 times.
constexpr uint64_t MaxCompressionRatio = 100;

/// Why a header cannot be trusted; completes "Cannot read '<path>': ".
class UntrustedHeader : public std::runtime_error
{
public:
	using std::runtime_error::runtime_error;
};

const char* const ClaimsTooMuch = "the file header claims more data than the file holds";

[[noreturn]] void malformed(const std::string& what)
{
	throw UntrustedHeader("the file header is malformed (" + what + ")");
}

uint64_t saturatingMultiply(uint64_t a, uint64_t b)
{
	uint64_t product = 0;
	return __builtin_mul_overflow(a, b, &product) ? UINT64_MAX : product;
}

uint64_t saturatingAdd(uint64_t a, uint64_t b)
{
	uint64_t sum = 0;
	return __builtin_add_overflow(a, b, &sum) ? UINT64_MAX : sum;
}

/// The first bytes of a file (enough for any header we accept and what
/// follows it) and the size of the whole file.
struct FileHead
{
	std::string bytes;
	uint64_t fileSize = 0;

	/// How far a header may reach: the bytes read, at most MaxHeaderBytes.
	size_t headerLimit() const { return std::min(bytes.size(), MaxHeaderBytes); }
	/// Whether the header may reach the end of the file.
	bool limitIsEndOfFile() const { return headerLimit() == fileSize; }
	uint64_t bytesFrom(uint64_t offset) const { return fileSize > offset ? fileSize - offset : 0; }
};

FileHead readHead(const std::string& path)
{
	std::FILE* file = std::fopen(path.c_str(), "rb");
	if (!file)
		fail("Cannot read '" + path + "': " + std::strerror(errno));
	FileHead head;
	long size = -1;
	if (std::fseek(file, 0, SEEK_END) == 0)
		size = std::ftell(file);
	std::rewind(file);
	if (size < 0)
	{
		std::fclose(file);
		fail("Cannot read '" + path + "': its size cannot be determined");
	}
	const size_t wanted = std::min<uint64_t>(static_cast<uint64_t>(size), MaxHeaderBytes + CompressedSizesBytes);
	head.bytes.resize(wanted);
	head.bytes.resize(std::fread(&head.bytes[0], 1, wanted, file));
	std::fclose(file);
	// a file that shrank meanwhile is only as long as what could be read
	head.fileSize = head.bytes.size() < wanted ? head.bytes.size() : static_cast<uint64_t>(size);
	return head;
}

// ------------------------------------------------------------------------ ply

/// Splits a ply header into words the way the ply reader does: words are
/// separated by space, tab, CR or LF, and the character ending a word is
/// consumed with it (which is where the binary body starts after end_header).
class PlyWords
{
public:
	explicit PlyWords(const FileHead& head) : head_(head), text_(head.bytes), limit_(head.headerLimit()) {}

	void skip(size_t count) { position_ += count; }
	size_t position() const { return position_; }

	std::string next()
	{
		while (position_ < limit_ && isSeparator(text_[position_]))
			++position_;
		const size_t start = position_;
		while (position_ < limit_ && !isSeparator(text_[position_]))
		{
			if (text_[position_] == '\0')
				malformed("null character");
			++position_;
		}
		if (position_ == limit_)
			runsOut();
		const std::string word = text_.substr(start, position_ - start);
		++position_;
		if (word.size() >= 256)
			malformed("word too long");
		return word;
	}

	/// Skips the rest of a comment line; the reader takes the line from where
	/// the keyword ended, so "comment" followed by a line break comments out
	/// the next line.
	void skipLine()
	{
		const size_t end = text_.find('\n', position_);
		if (end == std::string::npos || end >= limit_)
			runsOut();
		if (std::memchr(text_.data() + position_, '\0', end - position_))
			malformed("null character");
		if (end - position_ >= 1024)
			malformed("line too long");
		position_ = end + 1;
	}

private:
	static bool isSeparator(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

	[[noreturn]] void runsOut() const
	{
		if (head_.limitIsEndOfFile())
			malformed("no end_header");
		throw UntrustedHeader("the file header does not end within its first 64 KiB");
	}

	const FileHead& head_;
	const std::string& text_;
	const size_t limit_;
	size_t position_ = 0;
};

/// Bytes a binary value of the named type takes; 0 for "list", -1 for an
/// unknown name.
int plyTypeSize(const std::string& type)
{
	static const std::pair<const char*, int> sizes[] = {
		{"int8", 1}, {"uint8", 1}, {"char", 1}, {"uchar", 1},
		{"int16", 2}, {"uint16", 2}, {"short", 2}, {"ushort", 2},
		{"int32", 4}, {"uint32", 4}, {"int", 4}, {"uint", 4},
		{"float32", 4}, {"float", 4}, {"float64", 8}, {"double", 8},
		{"list", 0},
	};
	for (const auto& entry : sizes)
		if (type == entry.first)
			return entry.second;
	return -1;
}

int plyScalarSize(const std::string& type)
{
	const int size = plyTypeSize(type);
	if (size < 0)
		malformed("unknown property type '" + type + "'");
	if (size == 0)
		malformed("a list of lists");
	return size;
}

/// Reads "property <type> <name>" or "property list <length type> <value
/// type> <name>" after the keyword; returns the word after it.
std::string readPlyProperty(PlyWords& words, PlyElement& element)
{
	PlyProperty property;
	const std::string type = words.next();
	if (plyTypeSize(type) == 0)
	{
		const std::string lengthType = words.next();
		property.lengthBytes = plyScalarSize(lengthType);
		property.signedLength = lengthType[0] != 'u';
		property.floatLength = lengthType[0] == 'f' || lengthType == "double";
		property.valueBytes = plyScalarSize(words.next());
		element.leastBinarySize += property.lengthBytes;
	}
	else
	{
		property.valueBytes = plyScalarSize(type);
		element.leastBinarySize += property.valueBytes;
	}
	property.name = words.next();
	element.properties.push_back(property);
	return words.next();
}

long long readPlyCount(const std::string& name, const std::string& word)
{
	// read like "%ld" (leading digits, clamped), as the reader does
	char* end = nullptr;
	const long long count = std::strtoll(word.c_str(), &end, 10);
	if (end == word.c_str())
		malformed("element count '" + word + "'");
	if (count < 0)
		malformed("element '" + name + "' has a negative count, " + word);
	return count;
}

/// Reads "element <name> <count>" after the keyword and the properties,
/// comments and obj_info lines that follow; returns the word after them.
std::string readPlyElement(PlyWords& words, PlyLayout& header)
{
	PlyElement element;
	element.name = words.next();
	element.count = readPlyCount(element.name, words.next());
	std::string word = words.next();
	while (true)
	{
		if (word == "property")
			word = readPlyProperty(words, element);
		else if (word == "comment" || word == "obj_info")
		{
			words.skipLine();
			word = words.next();
		}
		else
			break;
	}
	header.elements.push_back(element);
	return word;
}

PlyLayout readPlyHeader(const FileHead& head)
{
	const std::string& text = head.bytes;
	if (text.size() < 4 || text.compare(0, 3, "ply") != 0 || !std::isspace(static_cast<unsigned char>(text[3])))
		throw UntrustedHeader("not a ply file");
	// a file that starts "ply\r\n" has one more character after end_header
	const bool crlf = text[3] == '\r' && text.size() > 4 && text[4] == '\n';

	PlyLayout header;
	header.fileSize = head.fileSize;
	PlyWords words(head);
	words.skip(3);
	if (words.next() != "format")
		malformed("no format line");
	const std::string format = words.next();
	if (format != "ascii" && format != "binary_little_endian" && format != "binary_big_endian")
		malformed("unknown format '" + format + "'");
	header.ascii = format == "ascii";
	header.bigEndian = format == "binary_big_endian";
	if (words.next() != "1.0")
		malformed("unknown format version");
	std::string word = words.next();
	while (word != "end_header")
	{
		if (word == "element")
			word = readPlyElement(words, header);
		else if (word == "comment" || word == "obj_info")
		{
			words.skipLine();
			word = words.next();
		}
		else
			malformed("unexpected word '" + word + "'");
	}
	header.bodyOffset = words.position() + (crlf ? 1 : 0);
	return header;
}

/// Refuses a body too short for the declared elements: in binary each
/// instance takes its fixed size, in ascii each value takes at least a
/// character and a separator (the last one no separator).
void checkPlyBody(const PlyLayout& header, const FileHead& head)
{
	const uint64_t available = head.bytesFrom(header.bodyOffset);
	uint64_t needed = 0;
	for (const PlyElement& element : header.elements)
	{
		const uint64_t instances = static_cast<uint64_t>(element.count);
		if (element.properties.empty())
		{
			// no data, but the reader still steps through every instance
			if (instances > available)
				throw UntrustedHeader(ClaimsTooMuch);
			continue;
		}
		const uint64_t perInstance = header.ascii ? 2 * element.properties.size() : element.leastBinarySize;
		needed = saturatingAdd(needed, saturatingMultiply(instances, perInstance));
	}
	if (header.ascii && needed > 0)
		--needed;
	if (needed > available)
		throw UntrustedHeader(ClaimsTooMuch);
}

// ------------------------------------------------------------------------ pcd

enum class PcdData
{
	Ascii,
	Binary,
	BinaryCompressed
};

struct PcdField
{
	long long size = 4;
	long long count = 1;
	long long offset = 0;         // bytes into a point
	long long countOffset = 0;    // values into a point
};

/// The header state as the pcd reader builds it, line by line.
struct PcdHeader
{
	std::vector<PcdField> fields;
	long long width = 0;
	bool widthKnown = false;
	long long points = 0;
	bool pointsKnown = false;
	long long pointSize = 0;
	long long valuesPerPoint = 0;
	PcdData data = PcdData::Ascii;
	uint64_t bodyOffset = 0;
};

std::vector<std::string> splitPcdLine(const std::string& line)
{
	std::vector<std::string> words;
	size_t start = 0;
	while (start < line.size())
	{
		const size_t end = std::min(line.find_first_of("\t\r\n ", start), line.size());
		if (end > start)
			words.push_back(line.substr(start, end - start));
		start = end + 1;
	}
	return words;
}

/// The next number of a header line, read as the reader reads it; a value the
/// reader would not read cleanly is refused (it would leave the reader's
/// variable unset or clamped).
long long readPcdNumber(std::istringstream& line, const char* keyword)
{
	int value = 0;
	line >> value;
	if (line.fail())
		malformed(std::string("bad number in ") + keyword);
	return value;
}

void readPcdFields(PcdHeader& header, size_t count)
{
	if (count == 0)
		malformed("FIELDS without names");
	header.fields.assign(count, PcdField());
	for (size_t i = 0; i < count; ++i)
	{
		header.fields[i].offset = 4 * static_cast<long long>(i);
		header.fields[i].countOffset = static_cast<long long>(i);
	}
	header.pointSize = 4 * static_cast<long long>(count);
	header.valuesPerPoint = static_cast<long long>(count);
}

void readPcdSizes(PcdHeader& header, std::istringstream& line)
{
	long long offset = 0;
	for (PcdField& field : header.fields)
	{
		field.size = readPcdNumber(line, "SIZE");
		field.offset = offset;
		offset += field.size;
	}
	header.pointSize = offset;
}

void readPcdCounts(PcdHeader& header, std::istringstream& line)
{
	long long offset = 0, countOffset = 0;
	for (PcdField& field : header.fields)
	{
		field.count = readPcdNumber(line, "COUNT");
		field.countOffset = countOffset;
		field.offset = offset;
		countOffset += field.count;
		offset += field.count * field.size;
	}
	header.valuesPerPoint = countOffset;
	header.pointSize = offset;
}

/// Handles one header line; returns true at the DATA line that ends the header.
bool readPcdLine(PcdHeader& header, const std::string& line)
{
	const std::vector<std::string> words = splitPcdLine(line);
	std::istringstream stream(line);
	stream.imbue(std::locale::classic());
	std::string keyword;
	stream >> keyword;
	// keywords are matched by prefix, as the reader does
	const auto valuesMatchFields = [&]() {
		if (words.size() - 1 != header.fields.size())
			malformed("'" + keyword + "' does not match FIELDS");
	};
	if (String::startsWith(keyword, "#") || String::startsWith(keyword, "VERSION") || String::startsWith(keyword, "VIEWPOINT"))
		return false;
	if (String::startsWith(keyword, "FIELDS") || String::startsWith(keyword, "COLUMNS"))
		readPcdFields(header, words.size() - 1);
	else if (String::startsWith(keyword, "SIZE"))
	{
		valuesMatchFields();
		readPcdSizes(header, stream);
	}
	else if (String::startsWith(keyword, "TYPE"))
		valuesMatchFields();
	else if (String::startsWith(keyword, "COUNT"))
	{
		valuesMatchFields();
		readPcdCounts(header, stream);
	}
	else if (String::startsWith(keyword, "WIDTH"))
	{
		header.width = readPcdNumber(stream, "WIDTH");
		header.widthKnown = true;
	}
	else if (String::startsWith(keyword, "HEIGHT"))
	{
		// without a WIDTH before it the reader multiplies an unset value
		const long long height = readPcdNumber(stream, "HEIGHT");
		header.points = header.width * height;
		if (header.points > INT_MAX || header.points < INT_MIN)
			malformed("WIDTH x HEIGHT too large");
		header.pointsKnown = header.widthKnown;
	}
	else if (String::startsWith(keyword, "POINTS"))
	{
		header.points = readPcdNumber(stream, "POINTS");
		header.pointsKnown = true;
	}
	else if (String::startsWith(keyword, "DATA"))
	{
		header.data = PcdData::Ascii;
		if (words.size() >= 2 && String::startsWith(words[1], "binary_compressed"))
			header.data = PcdData::BinaryCompressed;
		else if (words.size() >= 2 && String::startsWith(words[1], "binary"))
			header.data = PcdData::Binary;
		return true;
	}
	return false;
}

/// Refuses a layout the reader would read past: every field must lie within
/// a point, and every size and count be positive.
void checkPcdLayout(const PcdHeader& header)
{
	if (header.fields.empty())
		malformed("no FIELDS");
	if (!header.pointsKnown)
		malformed("the number of points is not given");
	if (header.points <= 0)
		throw UntrustedHeader("the file header declares no points");
	if (header.pointSize <= 0 || header.pointSize > INT_MAX || header.valuesPerPoint > INT_MAX)
		malformed("bad point size");
	for (const PcdField& field : header.fields)
	{
		if (field.size <= 0 || field.count <= 0)
			malformed("SIZE and COUNT must be positive");
		if (field.offset + field.size * field.count > header.pointSize ||
			field.countOffset + field.count > header.valuesPerPoint)
			malformed("SIZE and COUNT do not describe one layout");
	}
}

/// Reads the header the way the pcd reader does: in pieces of at most 1023
/// bytes (a longer line is read as several), each cut at a null character,
/// until the line that starts with DATA.
PcdHeader readPcdHeader(const FileHead& head)
{
	const std::string& text = head.bytes;
	const size_t limit = head.headerLimit();
	PcdHeader header;
	size_t position = 0;
	while (true)
	{
		if (position >= limit)
		{
			if (head.limitIsEndOfFile())
				malformed("no DATA line");
			throw UntrustedHeader("the file header does not end within its first 64 KiB");
		}
		const size_t newline = text.find('\n', position);
		size_t end = std::min(newline == std::string::npos ? text.size() : newline + 1, position + 1023);
		if (end > limit)
		{
			if (!head.limitIsEndOfFile())
				throw UntrustedHeader("the file header does not end within its first 64 KiB");
			end = limit;
		}
		std::string line = text.substr(position, end - position);
		position = end;
		line.resize(std::strlen(line.c_str()));
		if (!line.empty() && readPcdLine(header, line))
			break;
	}
	header.bodyOffset = position;
	checkPcdLayout(header);
	return header;
}

void checkCompressedPcdBody(const PcdHeader& header, const FileHead& head, uint64_t declared)
{
	const uint64_t available = head.bytesFrom(header.bodyOffset);
	if (available < CompressedSizesBytes)
		throw UntrustedHeader(ClaimsTooMuch);
	// two native 32-bit sizes, as the reader reads them
	uint32_t compressed = 0, uncompressed = 0;
	std::memcpy(&compressed, head.bytes.data() + header.bodyOffset, 4);
	std::memcpy(&uncompressed, head.bytes.data() + header.bodyOffset + 4, 4);
	if (compressed > available - CompressedSizesBytes ||
		uncompressed > saturatingMultiply(compressed, MaxCompressionRatio))
		throw UntrustedHeader(ClaimsTooMuch);
	// the reader takes every point's fields from the expanded data
	if (uncompressed != declared)
		throw UntrustedHeader("the size of the compressed data does not match the file header");
}

/// Refuses a body too short for the declared points: binary points take
/// their full size, ascii values at least a character and a separator.
void checkPcdBody(const PcdHeader& header, const FileHead& head)
{
	const uint64_t points = static_cast<uint64_t>(header.points);
	const uint64_t declared = points * static_cast<uint64_t>(header.pointSize);
	switch (header.data)
	{
	case PcdData::BinaryCompressed:
		checkCompressedPcdBody(header, head, declared);
		return;
	case PcdData::Binary:
		if (declared > head.bytesFrom(header.bodyOffset))
			throw UntrustedHeader(ClaimsTooMuch);
		return;
	case PcdData::Ascii:
		if (2 * points * static_cast<uint64_t>(header.valuesPerPoint) - 1 > head.bytesFrom(header.bodyOffset))
			throw UntrustedHeader(ClaimsTooMuch);
		return;
	}
}

template <typename Check>
auto checked(const std::string& path, Check check)
{
	try
	{
		return check(readHead(path));
	}
	catch (const UntrustedHeader& e)
	{
		fail("Cannot read '" + path + "': " + e.what());
	}
}

}    // namespace

bool checkPlyHeader(const std::string& path)
{
	return checked(path, [](const FileHead& head) {
		const PlyLayout header = readPlyHeader(head);
		checkPlyBody(header, head);
		// the first element of a name is the one the reader uses
		const auto named = [&header](const char* name) {
			return std::find_if(header.elements.begin(), header.elements.end(),
								[name](const PlyElement& element) { return element.name == name; });
		};
		const auto vertices = named("vertex");
		if (vertices == header.elements.end() || vertices->count == 0)
			throw UntrustedHeader("the file header declares no vertices");
		const auto faces = named("face");
		return faces != header.elements.end() && faces->count > 0;
	});
}

PlyLayout readPlyLayout(const std::string& path)
{
	return checked(path, [](const FileHead& head) { return readPlyHeader(head); });
}

void checkPcdHeader(const std::string& path)
{
	checked(path, [](const FileHead& head) {
		checkPcdBody(readPcdHeader(head), head);
		return true;
	});
}

}    // namespace Detail
}    // namespace DataIO
}    // namespace Kestrava
