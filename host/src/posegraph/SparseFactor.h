#pragma once
// The sparse Cholesky factorisation of the pose graph's normal equations.
// Private to the host library.
//
// A pose graph whose closures join nearby poses (rings, grids, the rings of
// a sphere each joined to the one below) factorises with little fill-in under
// a good ordering: the best of AMD and nested dissection (METIS), chosen on
// the graph of the poses. The pattern is analysed once (ordering and symbolic
// factor, both per pose) and reused by each factorisation of the solve, which
// works on 6x6 blocks on the calling thread.

#include <Eigen/SparseCore>

#include <memory>

namespace Kestrava {
namespace PoseGraphDetail {

class SparseFactor
{
public:
	SparseFactor();
	~SparseFactor();
	SparseFactor(const SparseFactor&) = delete;
	SparseFactor& operator=(const SparseFactor&) = delete;

	/// The ordering and symbolic factor of `lower`'s pattern (its lower triangle).
	void analyse(const Eigen::SparseMatrix<double>& lower);
	/// The numeric factor of `lower`, which has the analysed pattern; false
	/// when it is not positive definite.
	bool factorise(const Eigen::SparseMatrix<double>& lower);
	/// x with A x = rhs for the last factorised A; false when x is not finite.
	bool solve(const Eigen::VectorXd& rhs, Eigen::VectorXd& x);

private:
	struct Backend;
	std::unique_ptr<Backend> m_backend;
};

}    // namespace PoseGraphDetail
}    // namespace Kestrava
