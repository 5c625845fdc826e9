/*
 * Compares two tracking sequences. p_refIdx picks one as the reference and the other as the input;
 * compute checks both through inputError and sorts copies of their samples by time. associate
 * pairs each input sample with the nearest or interpolated reference pose, and withinTime thins
 * those pairs separately for the ATE and the RPE. The ATE is the position distance after an
 * optional rigid alignment; the RPE compares the motions of the two sequences over iter_delta_rpe
 * steps, as degrees and length. summarize condenses each into Statistics kept in m_ate and m_rpe,
 * and bad input or an exception ends in a failed status.
 */
#include <kestrava/algorithms/tracking/TrackingSequenceComparisonAlgorithm.h>

#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>

namespace Kestrava {

namespace {

constexpr double kDegreesPerRadian = 180.0 / 3.14159265358979323846;

using Sample = TrackingSequence::Sample;

/// An input sample and the reference pose at its time.
struct Pair
{
	// Time of the input sample; the pair keeps it even when the reference pose was interpolated to
	// it.
	double timestamp;
	Eigen::Matrix4d reference;
	Eigen::Matrix4d input;
	/// Time to the nearest reference sample.
	double timeDistance;
	// Index into the time-sorted reference; the de-duplication in associate groups pairs by it.
	size_t nearestReference;
};

// Rotations are slerped through quaternions and translations blended linearly, so s = 0 gives a
// and s = 1 gives b; s = 0.25 between translations (0,0,0) and (4,0,0) gives (1,0,0).
Eigen::Matrix4d interpolate(const Eigen::Matrix4d& a, const Eigen::Matrix4d& b, double s)
{
	const Eigen::Quaterniond qa(Eigen::Matrix3d(a.topLeftCorner<3, 3>()));
	const Eigen::Quaterniond qb(Eigen::Matrix3d(b.topLeftCorner<3, 3>()));
	Eigen::Matrix4d out = Eigen::Matrix4d::Identity();
	out.topLeftCorner<3, 3>() = qa.slerp(s, qb).toRotationMatrix();
	out.topRightCorner<3, 1>() = (1.0 - s) * a.topRightCorner<3, 1>() + s * b.topRightCorner<3, 1>();
	return out;
}

// A stable sort keeps samples with equal timestamps in their given order; associate's lower_bound
// needs the reference sorted like this.
std::vector<Sample> sortedByTime(const std::vector<Sample>& samples)
{
	std::vector<Sample> out = samples;
	std::stable_sort(out.begin(), out.end(), [](const Sample& a, const Sample& b) { return a.timestamp < b.timestamp; });
	return out;
}

std::vector<Pair> associate(const std::vector<Sample>& reference, const std::vector<Sample>& input, bool useInterpolation,
							bool allowDuplicates)
{
	std::vector<Pair> pairs;
	for (const Sample& s : input)
	{
		// The first reference sample not earlier than the input time; the search relies on the
		// reference being sorted by time.
		const auto after = std::lower_bound(reference.begin(), reference.end(), s.timestamp,
											[](const Sample& r, double t) { return r.timestamp < t; });
		size_t nearest;
		// Before the first or after the last reference sample the nearest is clamped to that end
		// sample.
		if (after == reference.begin())
			nearest = 0;
		else if (after == reference.end())
			nearest = reference.size() - 1;
		else
		{
			const size_t hi = static_cast<size_t>(after - reference.begin());
			// Ties go to the earlier sample: references at 1.0 and 2.0 and an input at 1.5 give
			// index hi - 1, while an input at 1.7 gives hi.
			nearest = (s.timestamp - reference[hi - 1].timestamp <= after->timestamp - s.timestamp) ? hi - 1 : hi;
		}
		// timeDistance is measured to the nearest sample even if the pose is replaced below, so
		// time filtering works the same with and without interpolation.
		Pair p{s.timestamp, reference[nearest].pose, s.pose, std::abs(reference[nearest].timestamp - s.timestamp), nearest};
		const bool inside = after != reference.begin() && after != reference.end();
		// Interpolation happens only strictly inside the reference's time span and off an exact
		// reference time; outside the span the end pose is used as is, with no extrapolation.
		if (useInterpolation && inside && after->timestamp != s.timestamp)
		{
			const Sample& lo = *(after - 1);
			const double span = after->timestamp - lo.timestamp;
			p.reference = interpolate(lo.pose, after->pose, span > 0.0 ? (s.timestamp - lo.timestamp) / span : 0.0);
		}
		pairs.push_back(p);
	}
	// Without interpolation and with duplicates refused, each reference sample keeps only the
	// input pair closest to it in time. Ties keep the earlier pair because the test is strict, and
	// the kept pairs stay in input time order.
	if (!allowDuplicates && !useInterpolation)
	{
		// one input sample per reference sample: the closest in time
		std::vector<size_t> best(reference.size(), std::numeric_limits<size_t>::max());
		for (size_t k = 0; k < pairs.size(); ++k)
		{
			size_t& b = best[pairs[k].nearestReference];
			if (b == std::numeric_limits<size_t>::max() || pairs[k].timeDistance < pairs[b].timeDistance)
				b = k;
		}
		std::vector<Pair> kept;
		for (size_t k = 0; k < pairs.size(); ++k)
			if (best[pairs[k].nearestReference] == k)
				kept.push_back(pairs[k]);
		pairs = std::move(kept);
	}
	return pairs;
}

// The limit is inclusive: a pair exactly maxDistance away is kept.
std::vector<Pair> withinTime(const std::vector<Pair>& pairs, bool filter, double maxDistance)
{
	if (!filter)
		return pairs;
	std::vector<Pair> out;
	std::copy_if(pairs.begin(), pairs.end(), std::back_inserter(out),
				 [maxDistance](const Pair& p) { return p.timeDistance <= maxDistance; });
	return out;
}

/// The rigid transform that maps the input positions onto the reference
/// positions in the least-squares sense.
Eigen::Matrix4d autoAlignment(const std::vector<Pair>& pairs)
{
	// Only the translations are fitted; columns of in and ref correspond pair by pair.
	Eigen::Matrix3Xd in(3, static_cast<Eigen::Index>(pairs.size()));
	Eigen::Matrix3Xd ref(3, static_cast<Eigen::Index>(pairs.size()));
	for (size_t k = 0; k < pairs.size(); ++k)
	{
		in.col(static_cast<Eigen::Index>(k)) = pairs[k].input.topRightCorner<3, 1>();
		ref.col(static_cast<Eigen::Index>(k)) = pairs[k].reference.topRightCorner<3, 1>();
	}
	// With scaling off, Umeyama returns a rotation and translation without scale; a non-finite
	// result falls back to no alignment.
	const Eigen::Matrix4d t = Eigen::umeyama(in, ref, false);
	return t.allFinite() ? t : Eigen::Matrix4d::Identity();
}

// elementSqrt and square let summarize treat a double and an Eigen vector alike, the latter
// component by component.
template <typename T>
T elementSqrt(const T& v)
{
	if constexpr (std::is_arithmetic_v<T>)
		return std::sqrt(v);
	else
		return v.cwiseSqrt();
}

template <typename T>
T square(const T& v)
{
	if constexpr (std::is_arithmetic_v<T>)
		return v * v;
	else
		return v.cwiseProduct(v);
}

/// Median (mean of the two middle values for an even count), minimum and
/// maximum of one component.
void orderStatistics(std::vector<double> values, double& median, double& min, double& max)
{
	// The values come by copy, so sorting leaves the caller's order intact; callers pass at least
	// one value. For {3,1,2,4} the median is 2.5, the minimum 1 and the maximum 4.
	std::sort(values.begin(), values.end());
	const size_t n = values.size();
	median = n % 2 ? values[n / 2] : 0.5 * (values[n / 2 - 1] + values[n / 2]);
	min = values.front();
	max = values.back();
}

template <typename T>
TrackingSequenceComparisonAlgorithm::Statistics<T> summarize(const std::vector<T>& errors)
{
	using S = TrackingSequenceComparisonAlgorithm::Statistics<T>;
	S s;
	// errors must not be empty; compute makes sure of it. For {1,3} this gives mean 2, rmse
	// sqrt(5) ≈ 2.236, std 1 and median 2.
	const double n = static_cast<double>(errors.size());
	T sum = S::zero(), sumSquared = S::zero();
	for (const T& e : errors)
	{
		sum += e;
		sumSquared += square(e);
	}
	s.mean = sum / n;
	s.rmse = elementSqrt(T(sumSquared / n));
	T variance = S::zero();
	for (const T& e : errors)
		variance += square(T(e - s.mean));
	// Population standard deviation: divided by n, not n - 1.
	s.std = elementSqrt(T(variance / n));
	if constexpr (std::is_arithmetic_v<T>)
		orderStatistics(errors, s.median, s.min, s.max);
	else
	{
		// Vector errors get their median, minimum and maximum per component, each from its own
		// sorted column.
		for (Eigen::Index c = 0; c < s.mean.size(); ++c)
		{
			std::vector<double> component;
			for (const T& e : errors)
				component.push_back(e[c]);
			orderStatistics(component, s.median[c], s.min[c], s.max[c]);
		}
	}
	return s;
}

// Valid only for rigid transforms: the rotation's inverse is its transpose, and the translation
// becomes -R^T t.
Eigen::Matrix4d rigidInverse(const Eigen::Matrix4d& m)
{
	Eigen::Matrix4d out = Eigen::Matrix4d::Identity();
	out.topLeftCorner<3, 3>() = m.topLeftCorner<3, 3>().transpose();
	out.topRightCorner<3, 1>() = -out.topLeftCorner<3, 3>() * m.topRightCorner<3, 1>();
	return out;
}

double angleDegrees(const Eigen::Matrix4d& m)
{
	// through the quaternion, exact for small angles (acos of the trace is not)
	return Eigen::AngleAxisd(Eigen::Matrix3d(m.topLeftCorner<3, 3>())).angle() * kDegreesPerRadian;
}

bool finiteSamples(const TrackingSequence& s)
{
	return std::all_of(s.samples().begin(), s.samples().end(),
					   [](const Sample& x) { return std::isfinite(x.timestamp) && x.pose.allFinite(); });
}

}    // namespace

TrackingSequenceComparisonAlgorithm::TrackingSequenceComparisonAlgorithm(const TrackingSequence* first,
																		 const TrackingSequence* second)
	: m_first(first)
	, m_second(second)
{
}

TrackingSequenceComparisonAlgorithm::~TrackingSequenceComparisonAlgorithm() = default;

// Accepts exactly two entries, both tracking sequences. With a null algorithm pointer it only
// answers whether they fit; otherwise the caller owns the new algorithm.
bool TrackingSequenceComparisonAlgorithm::createCompatible(const DataList& data, Algorithm** algorithm)
{
	if (data.size() != 2)
		return false;
	auto* first = dynamic_cast<const TrackingSequence*>(data[0]);
	auto* second = dynamic_cast<const TrackingSequence*>(data[1]);
	if (!first || !second)
		return false;
	if (algorithm)
		*algorithm = new TrackingSequenceComparisonAlgorithm(first, second);
	return true;
}

// The checks run in order and the first failing one gives the message; an empty string means the
// input is usable.
std::string TrackingSequenceComparisonAlgorithm::inputError() const
{
	if (!m_first || !m_second)
		return "a tracking sequence is missing";
	if (m_first->size() == 0 || m_second->size() == 0)
		return "both tracking sequences must hold samples (reference: " + std::to_string(m_first->size()) +
			   ", input: " + std::to_string(m_second->size()) + ")";
	if (!finiteSamples(*m_first) || !finiteSamples(*m_second))
		return "the tracking sequences hold a timestamp or pose that is not finite";
	if (p_refIdx != 0 && p_refIdx != 1)
		return "refIdx must be 0 or 1";
	if (p_iterDeltaRpe < 1)
		return "iter_delta_rpe must be at least 1";
	// NaN needs its own test because NaN < 0.0 is false.
	if (std::isnan(p_timestampFilteringAteMaxDistance.value()) || p_timestampFilteringAteMaxDistance < 0.0)
		return "timestamp_filtering_ate_max_distance must not be negative";
	return {};
}

void TrackingSequenceComparisonAlgorithm::compute()
{
	try
	{
		if (const std::string error = inputError(); !error.empty())
		{
			fail(InvalidInput, error);
			return;
		}
		const TrackingSequence& reference = p_refIdx == 0 ? *m_first : *m_second;
		const TrackingSequence& input = p_refIdx == 0 ? *m_second : *m_first;
		const std::vector<Pair> pairs =
			associate(sortedByTime(reference.samples()), sortedByTime(input.samples()), p_useInterpolation, p_allowDuplicates);
		const double maxDistance = p_timestampFilteringAteMaxDistance;
		const std::vector<Pair> atePairs = withinTime(pairs, p_useTimestampFilteringAte, maxDistance);
		const std::vector<Pair> rpePairs = withinTime(pairs, p_useTimestampFilteringRpe, maxDistance);
		// inputError has already made sure delta is at least 1.
		const size_t delta = static_cast<size_t>(p_iterDeltaRpe.value());
		// The RPE needs more pairs than delta to form even one motion: with delta 1, two pairs
		// give one RPE sample.
		if (atePairs.empty() || rpePairs.size() <= delta)
		{
			fail(InvalidInput, std::to_string(atePairs.size()) + " sample pairs for the ATE and " +
									 std::to_string(rpePairs.size()) +
									 " for the RPE (more than iter_delta_rpe needed) within the time limits");
			return;
		}

		// The alignment is fitted on the ATE pairs and used only for the ATE; the RPE compares
		// relative motions, and those do not change under one rigid transform applied to every
		// input pose.
		const Eigen::Matrix4d alignment = p_useAutoAlignment ? autoAlignment(atePairs) : Eigen::Matrix4d::Identity();
		std::vector<double> ate;
		for (const Pair& p : atePairs)
			ate.push_back(((alignment * p.input).topRightCorner<3, 1>() - p.reference.topRightCorner<3, 1>()).norm());

		std::vector<Eigen::Vector2d> rpe;
		for (size_t k = 0; k + delta < rpePairs.size(); ++k)
		{
			// Motions span delta pairs: from pair k to pair k + delta, in each sequence's own
			// frame.
			const Eigen::Matrix4d referenceMotion = rigidInverse(rpePairs[k].reference) * rpePairs[k + delta].reference;
			const Eigen::Matrix4d inputMotion = rigidInverse(rpePairs[k].input) * rpePairs[k + delta].input;
			// The error is the identity when both motions agree; its angle in degrees and
			// translation length form one RPE sample.
			const Eigen::Matrix4d error = rigidInverse(referenceMotion) * inputMotion;
			rpe.emplace_back(angleDegrees(error), error.topRightCorner<3, 1>().norm());
		}
		m_ate = summarize(ate);
		m_rpe = summarize(rpe);
		setStatus(Success);
	}
	catch (...)
	{
		// Any exception thrown above is caught here and passed to failOnException under this name,
		// instead of leaving compute.
		failOnException("Tracking sequence comparison");
	}
}

}    // namespace Kestrava
