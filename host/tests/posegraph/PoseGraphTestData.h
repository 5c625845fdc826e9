#pragma once
// Synthetic pose graphs with known ground truth: a loop of poses on a wavy
// circle, odometry between neighbours and loop closures across it.

#include <kestrava/algorithms/posegraph/PoseGraphOptimization.h>

#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>
#include <random>
#include <set>
#include <utility>
#include <vector>

namespace PoseGraphTest {

using Matrix6d = Eigen::Matrix<double, 6, 6>;
using Constraint = Kestrava::PoseGraphOptimization::Constraint;

inline Eigen::Matrix4d rigid(const Eigen::Matrix3d& r, const Eigen::Vector3d& t)
{
	Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
	m.topLeftCorner<3, 3>() = r;
	m.topRightCorner<3, 1>() = t;
	return m;
}

inline Eigen::Matrix4d inverse(const Eigen::Matrix4d& m)
{
	const Eigen::Matrix3d rt = m.topLeftCorner<3, 3>().transpose();
	return rigid(rt, -rt * m.topRightCorner<3, 1>());
}

inline Eigen::Matrix3d rotationFromVector(const Eigen::Vector3d& w)
{
	const double angle = w.norm();
	return angle == 0.0 ? Eigen::Matrix3d::Identity() : Eigen::AngleAxisd(angle, w / angle).toRotationMatrix();
}

/// A random rigid motion with normally distributed rotation vector and translation.
inline Eigen::Matrix4d randomMotion(std::mt19937& rng, double rotationSigma, double translationSigma)
{
	std::normal_distribution<double> normal(0.0, 1.0);
	const Eigen::Vector3d w(normal(rng), normal(rng), normal(rng));
	const Eigen::Vector3d t(normal(rng), normal(rng), normal(rng));
	return rigid(rotationFromVector(rotationSigma * w), translationSigma * t);
}

/// Information for the given rotation (radians) and translation noise: the
/// quaternion's vector part is half the rotation vector.
inline Matrix6d informationFor(double rotationSigma, double translationSigma)
{
	Matrix6d info = Matrix6d::Zero();
	info.topLeftCorner<3, 3>() = Eigen::Matrix3d::Identity() / (translationSigma * translationSigma);
	const double quaternionSigma = 0.5 * rotationSigma;
	info.bottomRightCorner<3, 3>() = Eigen::Matrix3d::Identity() / (quaternionSigma * quaternionSigma);
	return info;
}

struct LoopGraph
{
	std::vector<Eigen::Matrix4d> truth;
	/// Odometry i -> i+1 first, in id order, then the loop closures.
	std::vector<Constraint> constraints;
	/// Wrong loop closures (kept apart so that a test can leave them out).
	std::vector<Constraint> outliers;
	/// Poses chained from the first one along the odometry (dead reckoning).
	std::vector<Eigen::Matrix4d> odometryChain;
};

inline void chainOdometry(LoopGraph& g)
{
	g.odometryChain.assign(1, g.truth.front());
	for (size_t i = 0; i + 1 < g.truth.size(); ++i)
		g.odometryChain.push_back(g.odometryChain.back() * g.constraints[i].transform);
}

/// `count` poses; odometry i -> i+1, closures i -> i+10 every 10 poses and
/// last -> first. Measurements carry noise of the given sigmas.
inline LoopGraph makeLoop(int count, double rotationSigma, double translationSigma, unsigned seed = 7)
{
	LoopGraph g;
	for (int i = 0; i < count; ++i)
	{
		const double a = 2.0 * M_PI * i / count;
		const Eigen::Matrix3d r = (Eigen::AngleAxisd(a + 0.3, Eigen::Vector3d::UnitZ()) *
								   Eigen::AngleAxisd(0.2 * std::sin(5 * a), Eigen::Vector3d::UnitX()))
									  .toRotationMatrix();
		g.truth.push_back(rigid(r, Eigen::Vector3d(10 * std::cos(a), 10 * std::sin(a), std::sin(3 * a))));
	}
	std::mt19937 rng(seed);
	const Matrix6d info = informationFor(std::max(rotationSigma, 1e-3), std::max(translationSigma, 1e-3));
	auto measure = [&](int from, int to) {
		Constraint c;
		c.from = from;
		c.to = to;
		c.transform = inverse(g.truth[from]) * g.truth[to] * randomMotion(rng, rotationSigma, translationSigma);
		c.information = info;
		return c;
	};
	for (int i = 0; i + 1 < count; ++i)
		g.constraints.push_back(measure(i, i + 1));
	for (int i = 0; i + 10 < count; i += 10)
		g.constraints.push_back(measure(i, i + 10));
	g.constraints.push_back(measure(count - 1, 0));

	chainOdometry(g);
	return g;
}

/// `count` poses on a flat circle of radius 10 m, each facing along it;
/// odometry i -> i+1 and `closures` random closures between poses at least 5
/// ids apart, with 0.02 m / 0.01 rad noise and the matching information;
/// plus `outliers` closures that are off by a rotation of 30 to 120 degrees
/// and a translation of up to 5 m, with the same information as true ones.
inline LoopGraph makeRing(int count, int closures, int outliers, unsigned seed = 1)
{
	constexpr double kTranslationSigma = 0.02;
	constexpr double kRotationSigma = 0.01;
	LoopGraph g;
	for (int i = 0; i < count; ++i)
	{
		const double a = 2.0 * M_PI * i / count;
		g.truth.push_back(rigid(Eigen::AngleAxisd(a, Eigen::Vector3d::UnitZ()).toRotationMatrix(),
								Eigen::Vector3d(10 * std::cos(a), 10 * std::sin(a), 0.0)));
	}
	std::mt19937 rng(seed);
	const Matrix6d info = informationFor(kRotationSigma, kTranslationSigma);
	auto edge = [&](int from, int to, const Eigen::Matrix4d& error) {
		Constraint c;
		c.from = from;
		c.to = to;
		c.transform = inverse(g.truth[from]) * g.truth[to] * error;
		c.information = info;
		return c;
	};
	for (int i = 0; i + 1 < count; ++i)
		g.constraints.push_back(edge(i, i + 1, randomMotion(rng, kRotationSigma, kTranslationSigma)));

	std::uniform_int_distribution<int> node(0, count - 1);
	std::set<std::pair<int, int>> used;
	auto newPair = [&] {
		for (;;)
		{
			const int a = node(rng);
			const int b = node(rng);
			if (std::abs(a - b) >= 5 && used.emplace(std::min(a, b), std::max(a, b)).second)
				return std::make_pair(std::min(a, b), std::max(a, b));
		}
	};
	for (int k = 0; k < closures; ++k)
	{
		const auto [a, b] = newPair();
		g.constraints.push_back(edge(a, b, randomMotion(rng, kRotationSigma, kTranslationSigma)));
	}
	std::uniform_real_distribution<double> angle(M_PI / 6, 2 * M_PI / 3);
	std::uniform_real_distribution<double> shift(0.0, 5.0);
	for (int k = 0; k < outliers; ++k)
	{
		const auto [a, b] = newPair();
		const Eigen::Vector3d axis = randomMotion(rng, 1.0, 0.0).topLeftCorner<3, 3>().col(0);
		const Eigen::Vector3d direction = randomMotion(rng, 1.0, 0.0).topLeftCorner<3, 3>().col(1);
		g.outliers.push_back(edge(a, b, rigid(rotationFromVector(angle(rng) * axis), shift(rng) * direction)));
	}
	chainOdometry(g);
	return g;
}

/// Largest translation error and largest rotation angle error against the truth.
struct PoseErrors
{
	double translation = 0.0;
	double rotation = 0.0;
	double rmsTranslation = 0.0;
};

template <typename PoseMap>
PoseErrors errorsAgainst(const PoseMap& poses, const std::vector<Eigen::Matrix4d>& truth)
{
	PoseErrors e;
	double sum = 0.0;
	for (const auto& [id, pose] : poses)
	{
		const Eigen::Matrix4d& t = truth[static_cast<size_t>(id)];
		const double dt = (pose.template topRightCorner<3, 1>() - t.topRightCorner<3, 1>()).norm();
		const Eigen::Matrix3d dr = t.topLeftCorner<3, 3>().transpose() * pose.template topLeftCorner<3, 3>();
		const double angle = std::acos(std::clamp((dr.trace() - 1.0) / 2.0, -1.0, 1.0));
		e.translation = std::max(e.translation, dt);
		e.rotation = std::max(e.rotation, angle);
		sum += dt * dt;
	}
	e.rmsTranslation = poses.empty() ? 0.0 : std::sqrt(sum / poses.size());
	return e;
}

}    // namespace PoseGraphTest
