#pragma once
// Synthetic pose graphs with known ground truth: a loop of poses on a wavy
// circle, odometry between neighbours and loop closures across it.

#include <kestrava/algorithms/PoseGraphOptimization.h>

#include <Eigen/Geometry>

#include <cmath>
#include <random>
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
	std::vector<Constraint> constraints;
	/// Poses chained from the first one along the odometry (dead reckoning).
	std::vector<Eigen::Matrix4d> odometryChain;
};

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

	g.odometryChain.push_back(g.truth[0]);
	for (int i = 0; i + 1 < count; ++i)
		g.odometryChain.push_back(g.odometryChain.back() * g.constraints[static_cast<size_t>(i)].transform);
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
