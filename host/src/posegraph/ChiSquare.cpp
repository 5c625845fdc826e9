#include "ChiSquare.h"

#include <algorithm>
#include <cmath>

// A chi-square variable with k degrees of freedom is a gamma variable of shape
// k/2 at half the scale; for k = 1..6 the shape is a whole or a half number,
// whose tails have closed forms. A bound far out (a delta of 40 puts the tail
// near e^-800) is compared by the logarithm of its tail, which a double holds
// where the tail itself underflows.

namespace Kestrava {
namespace PoseGraphDetail {

namespace {

constexpr double kPi = 3.14159265358979323846;

/// e^y erfc(sqrt(y)), where erfc alone underflows beyond y = 700.
double scaledComplementaryError(double y)
{
	if (y < 600.0)
		return std::exp(y) * std::erfc(std::sqrt(y));
	// the asymptotic series: its first omitted term is below 1e-12 here
	const double inverse = 1.0 / (2.0 * y);
	return (1.0 - inverse + 3.0 * inverse * inverse - 15.0 * inverse * inverse * inverse) / std::sqrt(kPi * y);
}

/// log P(chi^2_k > x): the upper tail is e^-y times a finite sum, y = x / 2.
double logUpperTail(int k, double x)
{
	const double y = 0.5 * x;
	double sum = 0.0;
	double term = 0.0;    // y^a / Gamma(a + 1) for the shape a reached
	double shape = 0.0;
	if (k % 2 == 0)
	{
		term = 1.0;    // a = 0
		sum = term;
	}
	else
	{
		shape = -0.5;    // Q(1/2, y) = erfc(sqrt y); the sum goes on from a = 1/2
		term = 1.0 / (std::sqrt(y) * std::tgamma(0.5));
		sum = scaledComplementaryError(y);
		term *= y / (shape + 1.0);
		shape += 1.0;
		if (k > 1)
			sum += term;
	}
	// Q(a + 1, y) = Q(a, y) + e^-y y^a / Gamma(a + 1)
	for (double last = 0.5 * k - 1.0; shape < last - 1e-9;)
	{
		term *= y / (shape + 1.0);
		shape += 1.0;
		sum += term;
	}
	return -y + std::log(sum);
}

/// log P(chi^2_k <= x) by the series of the lower incomplete gamma function,
/// accurate where the lower tail is small.
double logLowerTail(int k, double x)
{
	const double a = 0.5 * k;
	const double y = 0.5 * x;
	double term = 1.0 / a;
	double sum = term;
	for (int n = 1; n < 500 && term > 1e-17 * sum; ++n)
	{
		term *= y / (a + n);
		sum += term;
	}
	// tgamma rather than lgamma, which writes the global signgam: solves run
	// on several threads at once
	return a * std::log(y) - y - std::log(std::tgamma(a)) + std::log(sum);
}

/// The median of chi^2_k is below k: below it the lower tail is the one
/// known accurately, above it the upper one.
bool inLowerHalf(int k, double x)
{
	return x < k - 2.0 / 3.0;
}

/// log of the tail of chi^2_k at x on the side `lower`.
double logTail(int k, double x, bool lower)
{
	return lower ? logLowerTail(k, x) : logUpperTail(k, x);
}

}    // namespace

double equallyLikelyBound(double squared, int from, int to)
{
	if (from == to)
		return squared;
	const bool lower = inLowerHalf(from, squared);
	const double target = logTail(from, squared, lower);
	// the tail falls away from the median on either side: bisect for it
	double low = 0.0;
	double high = std::max(2.0 * squared, 1.0);
	while (logTail(to, high, lower) * (lower ? -1.0 : 1.0) > target * (lower ? -1.0 : 1.0))
		high *= 2.0;
	for (int step = 0; step < 200 && high - low > 1e-14 * high; ++step)
	{
		const double middle = 0.5 * (low + high);
		const bool beyond = lower ? logTail(to, middle, true) > target : logTail(to, middle, false) < target;
		(beyond ? high : low) = middle;
	}
	return 0.5 * (low + high);
}

}    // namespace PoseGraphDetail
}    // namespace Kestrava
