/*
 * Holds timestamped 4x4 poses as a Data object, in the order they were added; nothing here sorts
 * the samples or checks that the timestamps rise.
 */
#pragma once
// TrackingSequence: timestamped poses (4x4 rigid transforms).

#include <kestrava/data/Data.h>

#include <Eigen/Core>

#include <string>
#include <vector>

namespace Kestrava {

class TrackingSequence : public Data
{
public:
	struct Sample
	{
		double timestamp = 0.0;
		Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
	};

	explicit TrackingSequence(const std::string& name = {}) { setName(name); }

	Kind kind() const override { return Data::TrackingSequence; }

	int size() const { return static_cast<int>(m_samples.size()); }
	void add(double timestamp, const Eigen::Matrix4d& pose) { m_samples.push_back({timestamp, pose}); }
	// Bounds-checked through vector::at, so any index out of range throws std::out_of_range; a
	// negative one becomes a huge index after the cast and throws too.
	const Sample& sample(int i) const { return m_samples.at(static_cast<size_t>(i)); }
	const std::vector<Sample>& samples() const { return m_samples; }
	std::vector<Sample>& samples() { return m_samples; }
	void clear() { m_samples.clear(); }

private:
	std::vector<Sample> m_samples;
};

}    // namespace Kestrava
