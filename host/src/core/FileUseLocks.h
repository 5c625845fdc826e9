#pragma once
// Within one process, a load of a file waits while a save rewrites that file
// in place (or puts back its previous content), and such a save waits for the
// loads that read it: one readers-writer lock per file, found by its device
// and inode number, held for as long as the file is read or written. Other
// processes are not held back by it (see SafeSave.h).

#include <memory>
#include <shared_mutex>
#include <sys/types.h>

namespace Kestrava {
namespace Filesystem {
namespace FileUseLocks {

/// The use of one file; it ends with the object (or when another is moved in).
class FileUse
{
public:
	enum class Kind
	{
		Reading,
		Writing,
	};

	FileUse() = default;
	/// Waits until the file `device`/`inode` may be used as `kind`.
	FileUse(dev_t device, ino_t inode, Kind kind);
	/// Writing use of the file, or an empty FileUse when the file is in use.
	static FileUse tryWriting(dev_t device, ino_t inode);
	~FileUse() { release(); }
	FileUse(FileUse&& other) noexcept;
	FileUse& operator=(FileUse&& other) noexcept;
	FileUse(const FileUse&) = delete;
	FileUse& operator=(const FileUse&) = delete;

	explicit operator bool() const { return m_lock != nullptr; }

private:
	void release() noexcept;

	std::shared_ptr<std::shared_mutex> m_lock;
	Kind m_kind = Kind::Reading;
};

}    // namespace FileUseLocks
}    // namespace Filesystem
}    // namespace Kestrava
