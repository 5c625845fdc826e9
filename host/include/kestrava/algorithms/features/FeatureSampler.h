#pragma once
// Samplers thin out the keypoints of one image before matching.

#include <kestrava/algorithms/features/Keypoint.h>
#include <kestrava/core/Configurable.h>
#include <kestrava/core/Parameter.h>

#include <string>
#include <vector>

namespace Kestrava {

class FeatureSampler : public Configurable
{
public:
	FeatureSampler() = default;
	FeatureSampler(const FeatureSampler&) = default;
	~FeatureSampler() override = default;

	virtual std::string name() const = 0;
	virtual std::vector<Keypoint> sample(const std::vector<Keypoint>& keypoints) const = 0;
};

/// Greedy non-maximum suppression: keypoints are visited by descending
/// response (ties keep their input order) and a keypoint is kept only when no
/// keypoint kept before it lies closer than the radius. So of two close keypoints
/// the stronger one stays. A radius that is not positive (or NaN) suppresses
/// nothing. The output is ordered by descending response.
class NMSSampler : public FeatureSampler
{
public:
	NMSSampler()
		: p_radius("Radius", 5.0, this)
	{
	}
	NMSSampler(const NMSSampler&) = default;

	std::string name() const override { return "Non Maximum Suppression"; }
	std::vector<Keypoint> sample(const std::vector<Keypoint>& keypoints) const override;

	Parameter<double> p_radius;
};

/// Keeps every keypoint: the sampler used when none is asked for.
class IdentitySampler : public FeatureSampler
{
public:
	std::string name() const override { return "None"; }
	std::vector<Keypoint> sample(const std::vector<Keypoint>& keypoints) const override { return keypoints; }
};

}    // namespace Kestrava
