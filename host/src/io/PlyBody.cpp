// Where the body of a ply file fails its header. The reader says only that
// it could not read the file; stepping through the body as its header lays
// it out finds the element, row and property where the data ends early or a
// list has a length no list can have.

#include "PlyLayout.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace Kestrava {
namespace DataIO {
namespace Detail {

namespace {

/// Where a row of an element stands, for the message.
struct RowPlace
{
	const PlyElement& element;
	long long row;
	const PlyProperty& property;

	std::string where() const
	{
		return fmt::format("row {} of {} of element '{}' (property '{}')", row + 1, element.count, element.name,
						   property.name);
	}
	std::string endsEarly() const { return "the file ends in " + where() + ", before all the data its header declares"; }
	std::string badLength(const std::string& length) const
	{
		return where() + " gives its list a length of " + length;
	}
};

/// A list length read from `bytes` as the header's type has it; NaN where
/// the bytes give no whole number.
double binaryLength(const unsigned char* bytes, const PlyProperty& property, bool bigEndian)
{
	unsigned char ordered[8] = {};
	for (int i = 0; i < property.lengthBytes; ++i)
		ordered[i] = bytes[bigEndian ? property.lengthBytes - 1 - i : i];
	if (property.floatLength)
	{
		double value = 0.0;
		if (property.lengthBytes == 4)
		{
			float f = 0.0f;
			std::memcpy(&f, ordered, 4);
			value = f;
		}
		else
			std::memcpy(&value, ordered, 8);
		return value == std::floor(value) ? value : NAN;
	}
	uint64_t raw = 0;
	for (int i = property.lengthBytes - 1; i >= 0; --i)
		raw = raw << 8 | ordered[i];
	const int bits = 8 * property.lengthBytes;
	if (property.signedLength && (raw >> (bits - 1)) & 1)
		return static_cast<double>(static_cast<int64_t>(raw | (~uint64_t(0) << (bits - 1) << 1)));
	return static_cast<double>(raw);
}

std::string binaryBodyFault(const PlyLayout& layout, std::ifstream& file)
{
	uint64_t position = layout.bodyOffset;
	for (const PlyElement& element : layout.elements)
		for (long long row = 0; row < element.count; ++row)
			for (const PlyProperty& property : element.properties)
			{
				const RowPlace place{element, row, property};
				if (property.lengthBytes == 0)
				{
					position += static_cast<uint64_t>(property.valueBytes);
					if (position > layout.fileSize)
						return place.endsEarly();
					continue;
				}
				unsigned char bytes[8];
				file.seekg(static_cast<std::streamoff>(position));
				if (!file.read(reinterpret_cast<char*>(bytes), property.lengthBytes))
					return place.endsEarly();
				const double length = binaryLength(bytes, property, layout.bigEndian);
				if (!(length >= 0.0))
					return place.badLength(fmt::format("{}", length));
				position += static_cast<uint64_t>(property.lengthBytes) +
							static_cast<uint64_t>(length) * static_cast<uint64_t>(property.valueBytes);
				if (position > layout.fileSize)
					return place.endsEarly();
			}
	return {};
}

bool isNumber(const std::string& word, double& value)
{
	char* end = nullptr;
	value = std::strtod(word.c_str(), &end);
	return end != word.c_str() && *end == '\0';
}

std::string asciiBodyFault(const PlyLayout& layout, std::ifstream& file)
{
	file.seekg(static_cast<std::streamoff>(layout.bodyOffset));
	std::string word;
	// the next value of the row, false where the file ends or holds no number there
	const auto readValue = [&](const RowPlace& place, double& value, std::string& fault) {
		if (!(file >> word))
			fault = place.endsEarly();
		else if (!isNumber(word, value))
			fault = place.where() + " holds '" + word.substr(0, 40) + "', no number";
		return fault.empty();
	};
	std::string fault;
	double value = 0.0;
	for (const PlyElement& element : layout.elements)
		for (long long row = 0; row < element.count; ++row)
			for (const PlyProperty& property : element.properties)
			{
				const RowPlace place{element, row, property};
				if (!readValue(place, value, fault))
					return fault;
				if (property.lengthBytes == 0)
					continue;
				if (!(value >= 0.0) || value != std::floor(value))
					return place.badLength(word.substr(0, 40));
				double item = 0.0;
				for (double k = 0; k < value; ++k)
					if (!readValue(place, item, fault))
						return fault;
			}
	return {};
}

}    // namespace

std::string plyBodyFault(const PlyLayout& layout, const std::string& path)
{
	std::ifstream file(path, std::ios::binary);
	if (!file)
		return {};
	return layout.ascii ? asciiBodyFault(layout, file) : binaryBodyFault(layout, file);
}

}    // namespace Detail
}    // namespace DataIO
}    // namespace Kestrava
