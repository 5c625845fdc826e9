#pragma once
// Comparison of two tracking sequences: the error statistics it yields.
// (The comparison algorithm itself is not part of this host yet.) The
// absolute trajectory error is a scalar per sample; the relative pose error
// is a pair (angle error, translation error).

#include <Eigen/Core>

#include <fmt/format.h>

#include <cmath>
#include <string>
#include <type_traits>

namespace Kestrava {

class TrackingSequenceComparisonAlgorithm
{
public:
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
};

}    // namespace Kestrava
