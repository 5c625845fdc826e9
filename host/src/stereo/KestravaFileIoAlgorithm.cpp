/*
 * Saves the single stereo image set in the data list to location() through KestravaFile::save,
 * inside runGuarded. When saving fails, the reason goes into m_failure with the writer's "Cannot
 * write '<path>': " prefix for this location removed, and the exception is rethrown.
 */
#include "StereoDetail.h"

#include <kestrava/algorithms/stereo/KestravaFile.h>
#include <kestrava/algorithms/stereo/KestravaFileIoAlgorithm.h>
#include <kestrava/core/SafeSave.h>
#include <kestrava/core/String.h>

#include <string>

namespace Kestrava {

KestravaFileIoAlgorithm::KestravaFileIoAlgorithm(DataList data)
	: m_data(std::move(data))
{
}

KestravaFileIoAlgorithm::~KestravaFileIoAlgorithm() = default;

void KestravaFileIoAlgorithm::compute()
{
	// Cleared first, so a successful run keeps no reason left from an earlier one.
	m_failure.clear();
	runGuarded("saving a stereo image set", [this] {
		try
		{
			const auto* stereo = m_data.size() == 1 ? dynamic_cast<const StereoSharedImageSet*>(m_data[0]) : nullptr;
			if (!stereo)
				throw std::invalid_argument("exactly one stereo image set can be saved");
			if (location().empty())
				throw std::invalid_argument("no file location");
			KestravaFile::save(*stereo, location());
		}
		catch (const std::exception& e)
		{
			// the writers say "Cannot write '<path>': <reason>"; the caller names the path itself
			const std::string prefix = "Cannot write '" + Filesystem::printablePath(location()) + "': ";
			// For example, "Cannot write 'out': the set holds too many images" becomes "the set
			// holds too many images"; a message without the prefix is kept whole.
			m_failure = String::startsWith(e.what(), prefix) ? std::string(e.what()).substr(prefix.size()) : e.what();
			throw;
		}
	});
}

}    // namespace Kestrava
