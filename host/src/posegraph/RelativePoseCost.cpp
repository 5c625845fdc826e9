/*
 * Builds the Ceres residual of one pose-graph edge from its constraint. The measured transform is
 * split into a translation and a stored inverse rotation, and the information matrix into its
 * square root. An autodiff functor then compares these with the relative pose formed from four
 * parameter blocks: translation and quaternion of the from pose, then of the to pose.
 */
#include "RelativePoseCost.h"

#include "PoseGraphDetail.h"

#include <ceres/autodiff_cost_function.h>

#include <Eigen/Geometry>

namespace Kestrava {
namespace PoseGraphDetail {

namespace {

struct RelativePoseResidual
{
	Eigen::Vector3d measuredTranslation;
	Eigen::Quaterniond measuredRotationInverse;
	Eigen::Matrix<double, 6, 6> sqrtInformation;

	template <typename T>
	bool operator()(const T* translationFrom, const T* rotationFrom, const T* translationTo, const T* rotationTo,
					T* residual) const
	{
		const Eigen::Map<const Eigen::Matrix<T, 3, 1>> tFrom(translationFrom);
		const Eigen::Map<const Eigen::Matrix<T, 3, 1>> tTo(translationTo);
		const Eigen::Map<const Eigen::Quaternion<T>> qFrom(rotationFrom);
		const Eigen::Map<const Eigen::Quaternion<T>> qTo(rotationTo);

		const Eigen::Quaternion<T> qFromInverse = qFrom.conjugate();
		const Eigen::Quaternion<T> zInverse = measuredRotationInverse.template cast<T>();
		// Rotation part of Z^-1 * X_from^-1 * X_to; tError below is its translation, the relative
		// translation minus the measured one, rotated by the inverse measured rotation.
		const Eigen::Quaternion<T> qError = zInverse * (qFromInverse * qTo);
		const Eigen::Matrix<T, 3, 1> tError =
			zInverse * (qFromInverse * (tTo - tFrom) - measuredTranslation.template cast<T>());

		Eigen::Matrix<T, 6, 1> error;
		error.template head<3>() = tError;
		// q and -q are the same rotation: take the one with w >= 0 so that the
		// error is small for small rotations either way
		if (qError.w() < T(0))
			error.template tail<3>() = -qError.vec();
		else
			error.template tail<3>() = qError.vec();

		Eigen::Map<Eigen::Matrix<T, 6, 1>> out(residual);
		out = sqrtInformation.template cast<T>() * error;
		return true;
	}
};

}    // namespace

std::unique_ptr<ceres::CostFunction> relativePoseCost(const PoseGraphOptimization::Constraint& constraint)
{
	auto* residual = new RelativePoseResidual;
	residual->measuredTranslation = constraint.transform.topRightCorner<3, 1>();
	residual->measuredRotationInverse =
		Eigen::Quaterniond(nearestRotation(constraint.transform.topLeftCorner<3, 3>())).conjugate();
	residual->sqrtInformation = informationSquareRoot(constraint.information);
	// The sizes are the residual (6) and the four blocks in operator() argument order; the cost
	// function takes ownership of the raw functor pointer.
	return std::make_unique<ceres::AutoDiffCostFunction<RelativePoseResidual, 6, 3, 4, 3, 4>>(residual);
}

}    // namespace PoseGraphDetail
}    // namespace Kestrava
