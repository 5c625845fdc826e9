#pragma once
// The layout a ply header declares, read the way the ply reader reads it
// (GeometryHeaders.cpp), for the checks of the body against it.

#include <cstdint>
#include <string>
#include <vector>

namespace Kestrava {
namespace DataIO {
namespace Detail {

struct PlyProperty
{
	std::string name;
	int valueBytes = 0;       ///< of the value, or of each value of a list
	int lengthBytes = 0;      ///< of a list's length; 0 for a scalar
	bool signedLength = false;
	bool floatLength = false;
};

struct PlyElement
{
	std::string name;
	long long count = 0;
	std::vector<PlyProperty> properties;
	/// The least number of bytes one instance takes in a binary body: the
	/// scalars plus the length of each list (a list may be empty).
	uint64_t leastBinarySize = 0;
};

struct PlyLayout
{
	bool ascii = false;
	bool bigEndian = false;
	std::vector<PlyElement> elements;
	uint64_t bodyOffset = 0;
	uint64_t fileSize = 0;
};

/// The layout of the ply file at `path`; IOError when its header is none
/// the reader would read as this code does.
PlyLayout readPlyLayout(const std::string& path);

/// Why the body of a ply file cannot hold what its header declares: the
/// element, row and property where its data ends or goes wrong ("" when it
/// holds all of it). Reads the whole body; meant for a file the reader has
/// refused, to say why.
std::string plyBodyFault(const PlyLayout& layout, const std::string& path);

}    // namespace Detail
}    // namespace DataIO
}    // namespace Kestrava
