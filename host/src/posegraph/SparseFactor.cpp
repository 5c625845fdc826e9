#include "SparseFactor.h"

#include <Eigen/CholmodSupport>

namespace Kestrava {
namespace PoseGraphDetail {

namespace {

/// CHOLMOD's default suite up to its nested dissection: the user's ordering
/// (none here), AMD, METIS, and METIS under constrained minimum degree.
constexpr int kOrderingsTried = 4;

}    // namespace

struct SparseFactor::Backend
{
	Eigen::CholmodDecomposition<Eigen::SparseMatrix<double>, Eigen::Lower> factor;
};

SparseFactor::SparseFactor()
	: m_backend(std::make_unique<Backend>())
{
	// simplicial: the supernodal factorisation hands its large fronts to
	// threads of its own, which a call here must not start
	m_backend->factor.setMode(Eigen::CholmodSimplicialLLt);
	// the ordering with the least work of AMD, METIS and CHOLMOD's nested
	// dissection: AMD alone stops trying when its fill looks moderate, yet on
	// the meshes of thousands of poses that pose graphs make, nested
	// dissection halves the work of each factorisation, and the analysis is
	// paid once per solve
	m_backend->factor.cholmod().nmethods = kOrderingsTried;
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
