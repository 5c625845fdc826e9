#include "posegraph/ChiSquare.h"

#include <gtest/gtest.h>

#include <ostream>

using Kestrava::PoseGraphDetail::equallyLikelyBound;

namespace {

struct QuantileCase
{
	double squared;
	int from;
	int to;
	double expected;    ///< from published chi-square tables
};

void PrintTo(const QuantileCase& c, std::ostream* os)
{
	*os << c.squared << " with " << c.from << " dof -> " << c.to << " dof";
}

class EquallyLikelyBound : public ::testing::TestWithParam<QuantileCase>
{
};

// The 95 % bound of one number of degrees of freedom goes to the 95 % bound
// of another, and so on for the 99 % and the 5 % bounds (the lower tail).
TEST_P(EquallyLikelyBound, MatchesTheTabulatedQuantiles)
{
	const QuantileCase& c = GetParam();
	EXPECT_NEAR(equallyLikelyBound(c.squared, c.from, c.to), c.expected, 2e-5 * c.expected);
	// and back
	EXPECT_NEAR(equallyLikelyBound(c.expected, c.to, c.from), c.squared, 2e-5 * c.squared);
}

INSTANTIATE_TEST_SUITE_P(PoseGraph, EquallyLikelyBound,
						 ::testing::Values(QuantileCase{7.814728, 3, 6, 12.591587}, QuantileCase{7.814728, 3, 1, 3.841459},
										   QuantileCase{7.814728, 3, 2, 5.991465}, QuantileCase{7.814728, 3, 4, 9.487729},
										   QuantileCase{7.814728, 3, 5, 11.070498}, QuantileCase{11.344867, 3, 6, 16.811894},
										   QuantileCase{3.841459, 1, 6, 12.591587}, QuantileCase{0.3518463, 3, 6, 1.6353829},
										   QuantileCase{0.3518463, 3, 1, 0.0039321}));

// A delta far out, whose tail a double cannot hold (e^-800), still maps onto
// a bound a little beyond it, and back onto itself.
TEST(PoseGraph, EquallyLikelyBoundFarOutInTheTail)
{
	const double six = equallyLikelyBound(1600.0, 3, 6);
	EXPECT_GT(six, 1610.0);
	EXPECT_LT(six, 1625.0);
	EXPECT_NEAR(equallyLikelyBound(six, 6, 3), 1600.0, 1e-6);
	EXPECT_DOUBLE_EQ(equallyLikelyBound(5.0, 6, 6), 5.0);
}

}    // namespace
