#include <kestrava/data/PointBuffers.h>

#include <kestrava/core/HugePages.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

namespace Kestrava {
namespace PointBuffers {

namespace {

using Vectors = std::vector<Eigen::Vector3d>;

// the copies below move whole arrays as bytes
static_assert(sizeof(Eigen::Vector3d) == 3 * sizeof(double), "a vector must be three packed doubles");

/// An empty vector with room for at least `count` values, its large part
/// advised before anything is written to it.
Vectors withRoomFor(size_t count)
{
	Vectors values;
	values.reserve(count);
	if (count * sizeof(Eigen::Vector3d) >= HugePages::kBufferBytes)
		HugePages::advise(values.data(), count * sizeof(Eigen::Vector3d));
	return values;
}

void copyValues(const Eigen::Vector3d* from, size_t count, Eigen::Vector3d* to)
{
	if (count)
		std::memcpy(static_cast<void*>(to), from, count * sizeof(Eigen::Vector3d));
}

}    // namespace

void checkCount(size_t count, const char* what)
{
	if (count > kMostVectors)
		throw std::invalid_argument(std::string("Clouds and meshes hold at most ") + std::to_string(kMostVectors) + " " +
									what + ", not " + std::to_string(count));
}

Vectors uninitialized(size_t count)
{
	Vectors values = withRoomFor(count);
	// Eigen's default constructor writes nothing: the pages stay untouched
	// until the caller writes them
	values.resize(count);
	return values;
}

Vectors filled(size_t count, const Eigen::Vector3d& value)
{
	Vectors values = withRoomFor(count);
	values.assign(count, value);
	return values;
}

Vectors copy(const Vectors& values)
{
	Vectors out = uninitialized(values.size());
	copyValues(values.data(), values.size(), out.data());
	return out;
}

void reserve(Vectors& values, size_t count)
{
	if (count <= values.capacity())
		return;
	Vectors grown = uninitialized(count);
	copyValues(values.data(), values.size(), grown.data());
	grown.resize(values.size());
	values.swap(grown);
}

void resize(Vectors& values, size_t count)
{
	reserve(values, count);
	values.resize(count);
}

}    // namespace PointBuffers
}    // namespace Kestrava
