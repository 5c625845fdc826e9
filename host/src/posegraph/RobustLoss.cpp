#include "RobustLoss.h"

#include <cmath>

// Each loss gets s = e^2, the squared information-weighted error of one edge,
// and returns rho(s), rho'(s) and rho''(s). With rho'(0) = 1 (all but
// SCALE_DELTA) an inlier weighs as in plain least squares; rho' falling
// towards 0 is what down-weights an outlier. Ceres only uses rho'' when it is
// positive, so the concave kernels give it for completeness.

namespace Kestrava {
namespace PoseGraphDetail {

namespace {

/// Dynamic covariance scaling: the IRLS weight min(1, 2d/(d + s))^2 is the
/// derivative of s up to d and of 4ds/(d + s) - d beyond, which keeps the
/// cost consistent with the weight the solver applies.
class DcsLoss final : public ceres::LossFunction
{
public:
	explicit DcsLoss(double delta)
		: m_delta(delta)
	{
	}
	void Evaluate(double s, double rho[3]) const override
	{
		if (s <= m_delta)
		{
			rho[0] = s;
			rho[1] = 1.0;
			rho[2] = 0.0;
			return;
		}
		const double sum = m_delta + s;
		rho[0] = 4.0 * m_delta * s / sum - m_delta;
		rho[1] = 4.0 * m_delta * m_delta / (sum * sum);
		rho[2] = -8.0 * m_delta * m_delta / (sum * sum * sum);
	}

private:
	double m_delta;
};

class GemanMcClureLoss final : public ceres::LossFunction
{
public:
	explicit GemanMcClureLoss(double delta)
		: m_b(delta * delta)
	{
	}
	void Evaluate(double s, double rho[3]) const override
	{
		const double sum = m_b + s;
		rho[0] = m_b * s / sum;
		rho[1] = m_b * m_b / (sum * sum);
		rho[2] = -2.0 * m_b * m_b / (sum * sum * sum);
	}

private:
	double m_b;
};

class FairLoss final : public ceres::LossFunction
{
public:
	explicit FairLoss(double delta)
		: m_delta(delta)
	{
	}
	void Evaluate(double s, double rho[3]) const override
	{
		const double e = std::sqrt(s);
		const double sum = m_delta + e;
		rho[0] = 2.0 * m_delta * m_delta * (e / m_delta - std::log1p(e / m_delta));
		rho[1] = m_delta / sum;
		rho[2] = e > 0.0 ? -m_delta / (2.0 * e * sum * sum) : 0.0;
	}

private:
	double m_delta;
};

class PseudoHuberLoss final : public ceres::LossFunction
{
public:
	explicit PseudoHuberLoss(double delta)
		: m_b(delta * delta)
	{
	}
	void Evaluate(double s, double rho[3]) const override
	{
		const double root = std::sqrt(1.0 + s / m_b);
		rho[0] = 2.0 * m_b * (root - 1.0);
		rho[1] = 1.0 / root;
		rho[2] = -0.5 / (m_b * root * root * root);
	}

private:
	double m_b;
};

class SaturatedLoss final : public ceres::LossFunction
{
public:
	explicit SaturatedLoss(double delta)
		: m_b(delta * delta)
	{
	}
	void Evaluate(double s, double rho[3]) const override
	{
		const bool inlier = s <= m_b;
		rho[0] = inlier ? s : m_b;
		rho[1] = inlier ? 1.0 : 0.0;
		rho[2] = 0.0;
	}

private:
	double m_b;
};

class ScaleDeltaLoss final : public ceres::LossFunction
{
public:
	explicit ScaleDeltaLoss(double delta)
		: m_b(delta * delta)
	{
	}
	void Evaluate(double s, double rho[3]) const override
	{
		rho[0] = m_b * s;
		rho[1] = m_b;
		rho[2] = 0.0;
	}

private:
	double m_b;
};

/// Tukey's biweight scaled so that rho'(0) = 1 like the other kernels.
class TukeyBiweightLoss final : public ceres::LossFunction
{
public:
	explicit TukeyBiweightLoss(double delta)
		: m_b(delta * delta)
	{
	}
	void Evaluate(double s, double rho[3]) const override
	{
		if (s >= m_b)
		{
			rho[0] = m_b / 3.0;
			rho[1] = 0.0;
			rho[2] = 0.0;
			return;
		}
		const double remaining = 1.0 - s / m_b;
		rho[0] = m_b / 3.0 * (1.0 - remaining * remaining * remaining);
		rho[1] = remaining * remaining;
		rho[2] = -2.0 * remaining / m_b;
	}

private:
	double m_b;
};

class WelschLoss final : public ceres::LossFunction
{
public:
	explicit WelschLoss(double delta)
		: m_b(delta * delta)
	{
	}
	void Evaluate(double s, double rho[3]) const override
	{
		const double decay = std::exp(-s / m_b);
		rho[0] = m_b * (1.0 - decay);
		rho[1] = decay;
		rho[2] = -decay / m_b;
	}

private:
	double m_b;
};

}    // namespace

std::unique_ptr<ceres::LossFunction> makeRobustLoss(LeastSquaresPoseGraphSolution::RobustKernel kernel, double delta)
{
	using K = LeastSquaresPoseGraphSolution;
	if (kernel == K::NONE)
		return std::make_unique<ceres::TrivialLoss>();
	if (!(std::isfinite(delta) && delta > 0.0))
		return nullptr;
	switch (kernel)
	{
	case K::CAUCHY: return std::make_unique<ceres::CauchyLoss>(delta);
	case K::DCS: return std::make_unique<DcsLoss>(delta);
	case K::GEMAN_MC_CLURE: return std::make_unique<GemanMcClureLoss>(delta);
	case K::FAIR: return std::make_unique<FairLoss>(delta);
	case K::HUBER: return std::make_unique<ceres::HuberLoss>(delta);
	case K::PSEUDO_HUBER: return std::make_unique<PseudoHuberLoss>(delta);
	case K::SATURATED: return std::make_unique<SaturatedLoss>(delta);
	case K::SCALE_DELTA: return std::make_unique<ScaleDeltaLoss>(delta);
	case K::TUKEY: return std::make_unique<TukeyBiweightLoss>(delta);
	case K::WELSCH: return std::make_unique<WelschLoss>(delta);
	default: return nullptr;
	}
}

}    // namespace PoseGraphDetail
}    // namespace Kestrava
