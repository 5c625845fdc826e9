#pragma once
// Values passed between detectors, samplers, matchers and pruners: keypoints
// with their descriptors, and correspondences between two keypoint lists.

#include <Eigen/Core>

#include <cstdint>
#include <cstring>
#include <vector>

namespace Kestrava {

/// Descriptor bytes of one keypoint. The buffer knows the type of its
/// elements, so that a matcher can refuse a norm that does not fit them
/// (a Hamming distance over float descriptors means nothing).
class ByteBuffer
{
public:
	enum ElementType : int32_t
	{
		UInt8 = 0,      ///< binary descriptors (ORB and friends), one byte per element
		Float32 = 1,    ///< real-valued descriptors (SIFT), four bytes per element
	};

	ByteBuffer() = default;
	ByteBuffer(ElementType type, const void* data, size_t elementCount)
		: m_type(type)
		, m_bytes(elementCount * elementSize(type))
	{
		if (!m_bytes.empty())
			std::memcpy(m_bytes.data(), data, m_bytes.size());
	}

	ElementType elementType() const { return m_type; }
	size_t byteSize() const { return m_bytes.size(); }
	size_t elementCount() const { return m_bytes.size() / elementSize(m_type); }
	bool empty() const { return m_bytes.empty(); }
	const uint8_t* data() const { return m_bytes.data(); }
	uint8_t* data() { return m_bytes.data(); }

	static size_t elementSize(ElementType type) { return type == Float32 ? 4 : 1; }

	bool operator==(const ByteBuffer& other) const { return m_type == other.m_type && m_bytes == other.m_bytes; }
	bool operator!=(const ByteBuffer& other) const { return !(*this == other); }

private:
	ElementType m_type = UInt8;
	std::vector<uint8_t> m_bytes;
};

/// A detected keypoint of one image.
struct Keypoint
{
	/// Position in pixel coordinates (x, y).
	Eigen::Matrix<double, 2, 1> location = Eigen::Matrix<double, 2, 1>::Zero();
	/// Pyramid level the keypoint was found on, counted from 1 for the finest
	/// level that a detector looks at.
	int scale = 1;
	/// Orientation in degrees, -1 when the detector computes none.
	double angle = -1.0;
	/// Strength by which the strongest keypoints are selected.
	double response = 0.0;
	ByteBuffer descriptor;
};

/// A correspondence between keypoint `sourceIndex` of the source list and
/// keypoint `targetIndex` of the target list. The score is the descriptor
/// distance: lower is better.
struct FeatureMatch
{
	int sourceIndex = 0;
	int targetIndex = 0;
	double score = 0.0;
};

}    // namespace Kestrava
