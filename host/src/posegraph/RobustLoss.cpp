#include "RobustLoss.h"

#include "ChiSquare.h"

#include <cmath>

// Each loss gets s = e^2, the squared information-weighted error of one edge,
// and returns rho(s), rho'(s) and rho''(s). With rho'(0) = 1 (all but
// SCALE_DELTA) an inlier weighs as in plain least squares; rho' falling
// towards 0 is what down-weights an outlier. Ceres only uses rho'' when it is
// positive, so the concave kernels give it for completeness.

namespace Kestrava {
namespace PoseGraphDetail {

namespace {

/// rho(s) and its derivatives for a kernel of scale `scale` (delta or delta^2,
/// whichever the kernel's formula is written in).
using KernelRule = void (*)(double s, double scale, double rho[3]);

/// A Ceres loss made of a kernel rule and its scale.
class KernelLoss final : public ceres::LossFunction
{
public:
	KernelLoss(KernelRule rule, double scale)
		: m_rule(rule)
		, m_scale(scale)
	{
	}
	void Evaluate(double s, double rho[3]) const override { m_rule(s, m_scale, rho); }

private:
	KernelRule m_rule;
	double m_scale;
};

/// Dynamic covariance scaling, scale d: the IRLS weight min(1, 2d/(d + s))^2
/// is the derivative of s up to d and of 4ds/(d + s) - d beyond, which keeps
/// the cost consistent with the weight the solver applies.
void dcs(double s, double d, double rho[3])
{
	if (s <= d)
	{
		rho[0] = s;
		rho[1] = 1.0;
		rho[2] = 0.0;
		return;
	}
	const double sum = d + s;
	rho[0] = 4.0 * d * s / sum - d;
	rho[1] = 4.0 * d * d / (sum * sum);
	rho[2] = -8.0 * d * d / (sum * sum * sum);
}

/// Scale b = delta^2.
void gemanMcClure(double s, double b, double rho[3])
{
	const double sum = b + s;
	rho[0] = b * s / sum;
	rho[1] = b * b / (sum * sum);
	rho[2] = -2.0 * b * b / (sum * sum * sum);
}

/// Scale d = delta, on the error e = sqrt(s).
void fair(double s, double d, double rho[3])
{
	const double e = std::sqrt(s);
	const double sum = d + e;
	rho[0] = 2.0 * d * d * (e / d - std::log1p(e / d));
	rho[1] = d / sum;
	rho[2] = e > 0.0 ? -d / (2.0 * e * sum * sum) : 0.0;
}

/// Scale b = delta^2.
void pseudoHuber(double s, double b, double rho[3])
{
	const double root = std::sqrt(1.0 + s / b);
	rho[0] = 2.0 * b * (root - 1.0);
	rho[1] = 1.0 / root;
	rho[2] = -0.5 / (b * root * root * root);
}

/// Scale b = delta^2.
void saturated(double s, double b, double rho[3])
{
	const bool inlier = s <= b;
	rho[0] = inlier ? s : b;
	rho[1] = inlier ? 1.0 : 0.0;
	rho[2] = 0.0;
}

/// Scale b = delta^2.
void scaleDelta(double s, double b, double rho[3])
{
	rho[0] = b * s;
	rho[1] = b;
	rho[2] = 0.0;
}

/// Tukey's biweight scaled so that rho'(0) = 1 like the other kernels; scale
/// b = delta^2.
void tukeyBiweight(double s, double b, double rho[3])
{
	if (s >= b)
	{
		rho[0] = b / 3.0;
		rho[1] = 0.0;
		rho[2] = 0.0;
		return;
	}
	const double remaining = 1.0 - s / b;
	rho[0] = b / 3.0 * (1.0 - remaining * remaining * remaining);
	rho[1] = remaining * remaining;
	rho[2] = -2.0 * remaining / b;
}

/// Scale b = delta^2.
void welsch(double s, double b, double rho[3])
{
	const double decay = std::exp(-s / b);
	rho[0] = b * (1.0 - decay);
	rho[1] = decay;
	rho[2] = -decay / b;
}

}    // namespace

std::unique_ptr<ceres::LossFunction> makeRobustLoss(LeastSquaresPoseGraphSolution::RobustKernel kernel, double delta)
{
	using K = LeastSquaresPoseGraphSolution;
	if (kernel == K::NONE)
		return std::make_unique<ceres::TrivialLoss>();
	if (!(std::isfinite(delta) && delta > 0.0))
		return nullptr;
	const double squared = delta * delta;
	switch (kernel)
	{
	case K::CAUCHY: return std::make_unique<ceres::CauchyLoss>(delta);
	case K::DCS: return std::make_unique<KernelLoss>(dcs, delta);
	case K::GEMAN_MC_CLURE: return std::make_unique<KernelLoss>(gemanMcClure, squared);
	case K::FAIR: return std::make_unique<KernelLoss>(fair, delta);
	case K::HUBER: return std::make_unique<ceres::HuberLoss>(delta);
	case K::PSEUDO_HUBER: return std::make_unique<KernelLoss>(pseudoHuber, squared);
	case K::SATURATED: return std::make_unique<KernelLoss>(saturated, squared);
	case K::SCALE_DELTA: return std::make_unique<KernelLoss>(scaleDelta, squared);
	case K::TUKEY: return std::make_unique<KernelLoss>(tukeyBiweight, squared);
	case K::WELSCH: return std::make_unique<KernelLoss>(welsch, squared);
	default: return nullptr;
	}
}

std::vector<double> kernelScales(const IndexedGraph& graph, LeastSquaresPoseGraphSolution::RobustKernel kernel,
								 double delta)
{
	using K = LeastSquaresPoseGraphSolution;
	std::vector<double> scales(graph.edges.size(), 1.0);
	if (kernel == K::NONE || kernel == K::SCALE_DELTA || !(std::isfinite(delta) && delta > 0.0))
		return scales;
	const double squared = delta * delta;
	if (!(std::isfinite(squared) && squared > 0.0))
		return scales;    // a delta beyond what a double squares: no confidence to carry
	// the few degrees of freedom an edge can have, each computed once
	double scaleFor[7] = {1.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
	for (size_t k = 0; k < scales.size(); ++k)
	{
		const int freedom = degreesOfFreedom(graph.edges[k].constraint->information);
		if (freedom < 1)
			continue;    // the edge weighs nothing, whatever its kernel
		if (scaleFor[freedom] == 0.0)
		{
			const double widening = equallyLikelyBound(squared, kDeltaDegreesOfFreedom, freedom) / squared;
			scaleFor[freedom] = std::isfinite(widening) && widening > 0.0 ? widening : 1.0;
		}
		scales[k] = scaleFor[freedom];
	}
	return scales;
}

void evaluateWidened(const ceres::LossFunction& loss, double squared, double scale, double rho[3])
{
	loss.Evaluate(squared / scale, rho);
	rho[0] *= scale;
	rho[2] /= scale;
}

}    // namespace PoseGraphDetail
}    // namespace Kestrava
