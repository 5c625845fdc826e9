#pragma once
// Point, normal and colour arrays of point clouds and meshes. Large ones are
// backed by transparent huge pages where the system offers them, as images
// and NumPy's own arrays are: a fresh array of a few million points is
// written once, right away, and faulting it in 4 KiB at a time would cost
// more than writing it. Whatever builds or copies a whole array takes it from
// here; small arrays are plain vectors.

#include <Eigen/Core>

#include <climits>
#include <cstddef>
#include <vector>

namespace Kestrava {
namespace PointBuffers {

/// The most vectors an array of a cloud or mesh may hold: clouds count their
/// points, and meshes their vertices and triangles, in int.
constexpr size_t kMostVectors = INT_MAX;
/// Throws std::invalid_argument, naming `what` ("points") and `count`, when
/// `count` is more than kMostVectors.
void checkCount(size_t count, const char* what);

/// `count` vectors whose values are left for the caller to write.
std::vector<Eigen::Vector3d> uninitialized(size_t count);
/// `count` copies of `value`.
std::vector<Eigen::Vector3d> filled(size_t count, const Eigen::Vector3d& value);
/// A copy of `values`, bit for bit (NaN payloads too).
std::vector<Eigen::Vector3d> copy(const std::vector<Eigen::Vector3d>& values);
/// Room for `count` vectors, for a caller that appends them; the values
/// held stay.
void reserve(std::vector<Eigen::Vector3d>& values, size_t count);
/// `count` vectors: the first values held stay, new ones are left for the
/// caller to write.
void resize(std::vector<Eigen::Vector3d>& values, size_t count);
/// The values whose flag is set, in order; `count` is how many flags are set.
template <typename Flags>
std::vector<Eigen::Vector3d> selected(const std::vector<Eigen::Vector3d>& values, const Flags& flags, size_t count)
{
	std::vector<Eigen::Vector3d> out = uninitialized(count);
	// every value is written to the next free place and stays there only
	// when flagged: no branch on the flags, which a random selection would
	// mispredict on every second point
	size_t kept = 0;
	for (size_t i = 0; i < values.size() && kept < count; ++i)
	{
		out[kept] = values[i];
		kept += flags[i] ? 1 : 0;
	}
	return out;
}

}    // namespace PointBuffers
}    // namespace Kestrava
