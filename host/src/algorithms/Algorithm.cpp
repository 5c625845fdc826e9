#include <kestrava/algorithms/Algorithm.h>

namespace Kestrava {

Algorithm::~Algorithm() = default;

OwningDataList Algorithm::takeOutput()
{
	OwningDataList out = std::move(m_output);
	m_output = OwningDataList();
	return out;
}

}    // namespace Kestrava
