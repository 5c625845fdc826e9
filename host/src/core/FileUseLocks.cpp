#include "FileUseLocks.h"

#include <map>
#include <mutex>
#include <pthread.h>
#include <utility>

namespace Kestrava {
namespace Filesystem {
namespace FileUseLocks {

namespace {

using FileKey = std::pair<dev_t, ino_t>;

/// The lock of each file in use. A forked child starts with none: the uses
/// its parent's other threads held at the fork never end in it.
struct LockTable
{
	std::mutex mutex;
	std::map<FileKey, std::weak_ptr<std::shared_mutex>> locks;
};

LockTable& table()
{
	static LockTable* const instance = [] {
		auto* created = new LockTable;
		::pthread_atfork([] { table().mutex.lock(); }, [] { table().mutex.unlock(); },
						 [] {
							 table().locks.clear();
							 table().mutex.unlock();
						 });
		return created;
	}();
	return *instance;
}

std::shared_ptr<std::shared_mutex> lockOf(dev_t device, ino_t inode)
{
	LockTable& locks = table();
	const std::lock_guard<std::mutex> guard(locks.mutex);
	std::weak_ptr<std::shared_mutex>& entry = locks.locks[{device, inode}];
	std::shared_ptr<std::shared_mutex> lock = entry.lock();
	if (!lock)
	{
		lock = std::make_shared<std::shared_mutex>();
		entry = lock;
		// files no longer in use leave the table as others come
		for (auto it = locks.locks.begin(); it != locks.locks.end();)
			it = it->second.expired() ? locks.locks.erase(it) : std::next(it);
	}
	return lock;
}

}    // namespace

FileUse::FileUse(dev_t device, ino_t inode, Kind kind)
	: m_lock(lockOf(device, inode))
	, m_kind(kind)
{
	if (kind == Kind::Writing)
		m_lock->lock();
	else
		m_lock->lock_shared();
}

FileUse FileUse::tryWriting(dev_t device, ino_t inode)
{
	FileUse use;
	std::shared_ptr<std::shared_mutex> lock = lockOf(device, inode);
	if (lock->try_lock())
	{
		use.m_lock = std::move(lock);
		use.m_kind = Kind::Writing;
	}
	return use;
}

FileUse::FileUse(FileUse&& other) noexcept
	: m_lock(std::move(other.m_lock))
	, m_kind(other.m_kind)
{
}

FileUse& FileUse::operator=(FileUse&& other) noexcept
{
	if (this != &other)
	{
		release();
		m_lock = std::move(other.m_lock);
		m_kind = other.m_kind;
	}
	return *this;
}

void FileUse::release() noexcept
{
	if (!m_lock)
		return;
	if (m_kind == Kind::Writing)
		m_lock->unlock();
	else
		m_lock->unlock_shared();
	m_lock.reset();
}

}    // namespace FileUseLocks
}    // namespace Filesystem
}    // namespace Kestrava
