#include "StereoDetail.h"

#include <kestrava/algorithms/stereo/KestravaFile.h>
#include <kestrava/algorithms/stereo/KestravaFileIoAlgorithm.h>

namespace Kestrava {

KestravaFileIoAlgorithm::KestravaFileIoAlgorithm(DataList data)
	: m_data(std::move(data))
{
}

KestravaFileIoAlgorithm::~KestravaFileIoAlgorithm() = default;

void KestravaFileIoAlgorithm::compute()
{
	runGuarded("saving a stereo image set", [this] {
		const auto* stereo = m_data.size() == 1 ? dynamic_cast<const StereoSharedImageSet*>(m_data[0]) : nullptr;
		if (!stereo)
			throw std::invalid_argument("exactly one stereo image set can be saved");
		if (location().empty())
			throw std::invalid_argument("no file location");
		KestravaFile::save(*stereo, location());
	});
}

}    // namespace Kestrava
