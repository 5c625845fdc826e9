#include "SparseFactor.h"

#include <Eigen/CholmodSupport>

namespace Kestrava {
namespace PoseGraphDetail {

struct SparseFactor::Backend
{
	Eigen::CholmodDecomposition<Eigen::SparseMatrix<double>, Eigen::Lower> factor;
};

SparseFactor::SparseFactor()
	: m_backend(std::make_unique<Backend>())
{
	// simplicial, with CHOLMOD's own choice of ordering: the supernodal
	// factorisation hands its large fronts to threads of its own, which a
	// call here must not start
	m_backend->factor.setMode(Eigen::CholmodSimplicialLLt);
}

SparseFactor::~SparseFactor() = default;

void SparseFactor::analyse(const Eigen::SparseMatrix<double>& lower)
{
	m_backend->factor.analyzePattern(lower);
}

bool SparseFactor::factorise(const Eigen::SparseMatrix<double>& lower)
{
	m_backend->factor.factorize(lower);
	return m_backend->factor.info() == Eigen::Success;
}

bool SparseFactor::solve(const Eigen::VectorXd& rhs, Eigen::VectorXd& x)
{
	x = m_backend->factor.solve(rhs);
	return m_backend->factor.info() == Eigen::Success && x.allFinite();
}

}    // namespace PoseGraphDetail
}    // namespace Kestrava
