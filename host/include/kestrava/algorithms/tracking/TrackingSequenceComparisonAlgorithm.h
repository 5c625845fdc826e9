#pragma once
// TrackingSequenceComparisonAlgorithm: compares an input tracking sequence
// with a reference by absolute trajectory error (ATE) and relative pose
// error (RPE).
//
// Association: every input sample is paired with the reference pose at its
// timestamp: interpolated between the two reference samples around it
// (translation linearly, rotation by slerp) when "useInterpolation" is set
// and the timestamp lies within the reference's time span, else the reference
// sample nearest in time. The time distance of a pair is the distance to the
// nearest reference sample. Without interpolation and without
// "allowDuplicates", a reference sample nearest to several input samples is
// paired only with the closest of them.
// "useTimestampFilteringAte" / "useTimestampFilteringRpe" drop, for the ATE /
// RPE, the pairs whose time distance exceeds
// "timestampFilteringAteMaxDistance" (in the timestamps' unit).
//
// ATE: with "useAutoAlignment" the input positions are first mapped onto the
// reference positions by the best rigid transform (least squares, no scale);
// the error of a pair is the distance between the two positions.
// RPE: for the pairs k and k + "iterDeltaRpe" (in time order), the relative
// motions of reference and input are compared: the error is (rotation angle
// in degrees, translation length) of ref_motion^-1 * input_motion.
//
// "refIdx" says which of the two sequences is the reference (0: the first).
// Inputs are checked before anything is computed (inputError); a run without
// any ATE pair or RPE pair ends with status InvalidInput.

#include <kestrava/algorithms/Algorithm.h>
#include <kestrava/algorithms/LogCategories.h>
#include <kestrava/core/Parameter.h>
#include <kestrava/data/TrackingSequence.h>

#include <Eigen/Core>

#include <fmt/format.h>

#include <cmath>
#include <string>
#include <type_traits>

namespace Kestrava {

class TrackingSequenceComparisonAlgorithm : public Algorithm
{
public:
	/// The sequences must outlive the algorithm; null makes compute() fail.
	TrackingSequenceComparisonAlgorithm(const TrackingSequence* first, const TrackingSequence* second);
	~TrackingSequenceComparisonAlgorithm() override;

	/// True when `data` holds exactly two (non-null) tracking sequences. When
	/// `algorithm` is not null and the data is compatible, a new algorithm on
	/// them is stored there (owned by the caller).
	static bool createCompatible(const DataList& data, Algorithm** algorithm);

	/// Why the inputs and settings cannot be compared, or empty when they can.
	std::string inputError() const;

	void compute() override;
	std::string name() const override { return "Tracking Sequence Comparison"; }
	const char* logCategory() const override { return LogCategory::TrackingComparison; }

	/// Summary statistics of an error, with T = double or Eigen::Vector2d.
	template <typename T>
	struct Statistics
	{
		T mean{zero()};
		T rmse{zero()};
		T median{zero()};
		T std{zero()};
		T min{zero()};
		T max{zero()};

		static T zero()
		{
			if constexpr (std::is_arithmetic_v<T>)
				return T(0);
			else
				return T::Zero();
		}

		/// Member-wise sum.
		Statistics operator+(const Statistics& o) const
		{
			return {mean + o.mean, rmse + o.rmse, median + o.median, std + o.std, min + o.min, max + o.max};
		}
		/// Member-wise difference.
		Statistics operator-(const Statistics& o) const
		{
			return {mean - o.mean, rmse - o.rmse, median - o.median, std - o.std, min - o.min, max - o.max};
		}
		/// Orders by rmse, then by mean (vectors lexicographically): the
		/// smaller error comes first.
		bool operator<(const Statistics& o) const
		{
			if (less(rmse, o.rmse))
				return true;
			if (less(o.rmse, rmse))
				return false;
			return less(mean, o.mean);
		}
		/// Member-wise absolute value.
		Statistics absVal() const
		{
			return {absolute(mean), absolute(rmse), absolute(median), absolute(std), absolute(min), absolute(max)};
		}
		/// "mean: 1, rmse: 2, ..." with vectors written as "[a, b]".
		std::string toString() const
		{
			return fmt::format("mean: {}, rmse: {}, median: {}, std: {}, min: {}, max: {}", text(mean), text(rmse),
							   text(median), text(std), text(min), text(max));
		}

	private:
		static bool less(const T& a, const T& b)
		{
			if constexpr (std::is_arithmetic_v<T>)
				return a < b;
			else
			{
				for (Eigen::Index i = 0; i < a.size(); ++i)
				{
					if (a[i] < b[i])
						return true;
					if (b[i] < a[i])
						return false;
				}
				return false;
			}
		}
		static T absolute(const T& v)
		{
			if constexpr (std::is_arithmetic_v<T>)
				return std::abs(v);
			else
				return v.cwiseAbs();
		}
		static std::string text(const T& v)
		{
			if constexpr (std::is_arithmetic_v<T>)
				return fmt::format("{:g}", v);
			else
			{
				std::string out = "[";
				for (Eigen::Index i = 0; i < v.size(); ++i)
					out += (i ? ", " : "") + fmt::format("{:g}", v[i]);
				return out + "]";
			}
		}
	};

	/// The statistics of the last successful run (zero before).
	const Statistics<double>& ate() const { return m_ate; }
	const Statistics<Eigen::Vector2d>& rpe() const { return m_rpe; }

	Parameter<int> p_refIdx{"refIdx", 0, this};
	Parameter<int> p_iterDeltaRpe{"iterDeltaRpe", 1, this};
	Parameter<bool> p_useAutoAlignment{"useAutoAlignment", true, this};
	Parameter<bool> p_useInterpolation{"useInterpolation", true, this};
	Parameter<bool> p_useTimestampFilteringAte{"useTimestampFilteringAte", true, this};
	Parameter<bool> p_useTimestampFilteringRpe{"useTimestampFilteringRpe", true, this};
	Parameter<double> p_timestampFilteringAteMaxDistance{"timestampFilteringAteMaxDistance", 20.0, this};
	Parameter<bool> p_allowDuplicates{"allowDuplicates", false, this};

private:
	const TrackingSequence* m_first;
	const TrackingSequence* m_second;
	Statistics<double> m_ate;
	Statistics<Eigen::Vector2d> m_rpe;
};

}    // namespace Kestrava
