#include "SaveRecovery.h"

#include "FileCalls.h"

#include <kestrava/core/Log.h>
#include <kestrava/core/SafeSave.h>
#include <kestrava/core/String.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <utility>
#include <vector>

namespace Kestrava {
namespace Filesystem {
namespace SaveRecovery {

using namespace FileCalls;

namespace {

constexpr const char* kLogCategory = "Filesystem";

// ------------------------------------------------------------ hidden files
//
// A save makes two kinds of hidden file beside the target: the temporary
// file that takes the new content (".kst-XXXXXX" and the target's suffix),
// and, while a file is rewritten in place, a copy of its old content
// (".kst-keep-<the target's inode number>"). The save that makes one holds
// an exclusive lock on it as long as it runs; one that nobody holds is what
// a killed save left, if it is this library's at all: users name files as
// they like, so a name says nothing. A temporary file carries an extended
// attribute naming its own inode number and name (which a copy of it made
// elsewhere, or a file renamed over, does not match), and a copy ends in a
// record of the file it was taken from (device, inode number, birth and
// change time, name) and of the content the rewrite writes. A process's
// first save into a folder (and, for the copy, the next load or save of its
// file) removes such a temporary file, and puts such a copy back into that
// same file only, only while every byte of the file is still what the old or
// the new content holds there, and only when the copy is the user's own and
// no one else may write it (in a shared folder another user could plant
// one). A copy whose save completed, or that was put back, is marked done
// before it is removed, so that one the folder does not let go of is never
// put back again. What cannot be told for certain stays, with a warning
// naming it.

constexpr const char kHiddenPrefix[] = ".kst-";
constexpr const char kKeepPrefix[] = ".kst-keep-";
constexpr size_t kRandomLetters = 6;
constexpr const char kTemporaryMark[] = "user.kestrava.temporary";

std::string randomLetters()
{
	static constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
	thread_local std::mt19937_64 engine{std::random_device{}()};
	std::uniform_int_distribution<size_t> pick(0, sizeof(kLetters) - 2);
	std::string out(kRandomLetters, 'x');
	for (char& c : out)
		c = kLetters[pick(engine)];
	return out;
}

/// ".kst-" and six letters or digits, then the end or a suffix.
bool isTemporaryName(const std::string& name)
{
	const size_t start = std::strlen(kHiddenPrefix);
	if (!String::startsWith(name, kHiddenPrefix) || name.size() < start + kRandomLetters)
		return false;
	for (size_t i = start; i < start + kRandomLetters; ++i)
		if (!std::isalnum(static_cast<unsigned char>(name[i])))
			return false;
	return name.size() == start + kRandomLetters || name[start + kRandomLetters] == '.';
}

void logWarning(const std::string& text)
{
	KESTRAVA_LOG(Log::Warning, kLogCategory, text);
}

/// What the mark of a save's temporary file named `name` holds.
std::string temporaryMarkOf(int fd, const std::string& name)
{
	struct stat info{};
	if (::fstat(fd, &info) != 0)
		systemError();
	return std::to_string(info.st_ino) + "/" + name;
}

enum class Mark
{
	Ours,
	NotOurs,
	Unknowable,    // the file system keeps no extended attributes
};

Mark temporaryMark(int fd, const std::string& name)
{
	const std::string expected = temporaryMarkOf(fd, name);
	std::string mark(expected.size() + 1, '\0');
	const ssize_t n = ::fgetxattr(fd, kTemporaryMark, mark.data(), mark.size());
	if (n < 0)
		return errno == ENOTSUP ? Mark::Unknowable : Mark::NotOurs;
	return mark.substr(0, static_cast<size_t>(n)) == expected ? Mark::Ours : Mark::NotOurs;
}

// A copy of a file's old content is that content followed by a record: the
// name of the file, a digest of each unit of the new content, then
// KeptRecord. A copy thus stays the old content in its first `oldSize`
// bytes, for a user who must put it back by hand.

constexpr char kRecordMagic[16] = "kestrava-kept-1";
/// What the record of a copy that is no longer needed ends in instead.
constexpr char kDoneMagic[16] = "kestrava-done-1";
constexpr uint64_t kUnitBytes = 4096;
constexpr uint64_t kMaxNameBytes = 4096;

struct KeptRecord
{
	uint64_t device = 0;
	uint64_t inode = 0;
	int64_t birthSeconds = 0;
	int64_t birthNanoseconds = -1;    // -1: the file system gives no birth time
	int64_t changeSeconds = 0;
	int64_t changeNanoseconds = 0;
	uint64_t oldSize = 0;
	uint64_t newSize = 0;
	uint64_t nameBytes = 0;
	uint64_t checksum = 0;    // of the name, the digests and the fields above
	char magic[16] = {};
};
static_assert(sizeof(KeptRecord) == 96, "the record has no padding");

struct KeptCopy
{
	KeptRecord record;
	std::string name;
	std::vector<uint64_t> unitDigests;
};

uint64_t mixBits(uint64_t z)
{
	z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
	z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
	return z ^ (z >> 31);
}

/// A 64-bit digest that tells the blocks of files apart (it is not made to
/// withstand blocks chosen to collide).
uint64_t digest(const void* data, size_t size, uint64_t seed = 0)
{
	const char* bytes = static_cast<const char*>(data);
	uint64_t h = mixBits(seed ^ size);
	size_t i = 0;
	for (; i + 8 <= size; i += 8)
	{
		uint64_t word = 0;
		std::memcpy(&word, bytes + i, 8);
		h = mixBits(h ^ word);
	}
	uint64_t tail = 0;
	if (i < size)
		std::memcpy(&tail, bytes + i, size - i);
	return mixBits(h ^ tail);
}

uint64_t unitCount(uint64_t size)
{
	return size / kUnitBytes + (size % kUnitBytes != 0);
}

std::vector<uint64_t> unitDigests(uint64_t size, const ContentReader& read)
{
	std::vector<uint64_t> out(unitCount(size));
	std::vector<char> unit(kUnitBytes);
	for (uint64_t i = 0; i < out.size(); ++i)
	{
		const size_t length = static_cast<size_t>(std::min(kUnitBytes, size - i * kUnitBytes));
		read(i * kUnitBytes, unit.data(), length);
		out[i] = digest(unit.data(), length);
	}
	return out;
}

uint64_t checksumOf(const KeptCopy& kept)
{
	KeptRecord fields = kept.record;
	fields.checksum = 0;
	uint64_t sum = digest(kept.name.data(), kept.name.size());
	sum = digest(kept.unitDigests.data(), kept.unitDigests.size() * sizeof(uint64_t), sum);
	return digest(&fields, sizeof(fields), sum);
}

/// Birth (where the file system gives one) and change time of a file.
struct FileTimes
{
	int64_t birthSeconds = 0;
	int64_t birthNanoseconds = -1;
	int64_t changeSeconds = 0;
	int64_t changeNanoseconds = 0;
};

FileTimes timesOf(int fd)
{
	struct statx info{};
	if (::statx(fd, "", AT_EMPTY_PATH, STATX_CTIME | STATX_BTIME, &info) != 0)
		systemError();
	FileTimes times;
	if (info.stx_mask & STATX_BTIME)
	{
		times.birthSeconds = info.stx_btime.tv_sec;
		times.birthNanoseconds = info.stx_btime.tv_nsec;
	}
	times.changeSeconds = info.stx_ctime.tv_sec;
	times.changeNanoseconds = info.stx_ctime.tv_nsec;
	return times;
}

enum class RecordState
{
	None,       // not a copy this library made
	Damaged,    // it ends in a record that does not add up
	Valid,
	Done,       // its save no longer needs it: it never goes back
};

RecordState readRecord(int fd, KeptCopy& kept)
{
	const uint64_t size = sizeOf(fd);
	KeptRecord& record = kept.record;
	if (size < sizeof(record) || !readAt(fd, &record, sizeof(record), size - sizeof(record)))
		return RecordState::None;
	const bool done = std::memcmp(record.magic, kDoneMagic, sizeof(record.magic)) == 0;
	if (!done && std::memcmp(record.magic, kRecordMagic, sizeof(record.magic)) != 0)
		return RecordState::None;
	// the checksum was taken before the copy was marked done
	std::memcpy(record.magic, kRecordMagic, sizeof(record.magic));
	const uint64_t units = unitCount(record.newSize);
	const uint64_t rest = size - sizeof(record);
	if (record.nameBytes == 0 || record.nameBytes > kMaxNameBytes || record.oldSize > rest ||
		units > (rest - record.oldSize) / sizeof(uint64_t) ||
		record.oldSize + record.nameBytes + units * sizeof(uint64_t) != rest)
		return RecordState::Damaged;
	kept.name.resize(record.nameBytes);
	kept.unitDigests.resize(units);
	if (!readAt(fd, kept.name.data(), kept.name.size(), record.oldSize) ||
		!readAt(fd, kept.unitDigests.data(), units * sizeof(uint64_t), record.oldSize + record.nameBytes) ||
		checksumOf(kept) != record.checksum || kept.name.find('/') != std::string::npos)
		return RecordState::Damaged;
	return done ? RecordState::Done : RecordState::Valid;
}

/// Whether the copy `fd` may be trusted as one that this user's saves made: it
/// is the user's, and no one else may write it (which its save did not allow).
bool isOwnCopy(int fd)
{
	struct stat info{};
	return ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid() &&
		   (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

/// Marks the copy named `name` in `dirFd` (open as `copy`) as no longer
/// needed, on the disk; false when it cannot be.
bool markDone(int dirFd, const std::string& name, int copy)
{
	const int fd = ::openat(dirFd, name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
	if (fd < 0)
		return false;
	Descriptor writer(fd);
	struct stat written{}, read{};
	if (::fstat(fd, &written) != 0 || ::fstat(copy, &read) != 0 || !sameFile(written, read) ||
		static_cast<uint64_t>(read.st_size) < sizeof(KeptRecord))
		return false;
	const off_t magicAt = read.st_size - static_cast<off_t>(sizeof(kDoneMagic));
	return ::pwrite(fd, kDoneMagic, sizeof(kDoneMagic), magicAt) == static_cast<ssize_t>(sizeof(kDoneMagic)) &&
		   ::fdatasync(fd) == 0;
}

/// retireCopy for the copy named `name` in the folder `dirFd`.
bool retire(int dirFd, const std::string& name, int copy, const std::string& copyPath, const std::string& targetPath)
{
	const bool done = markDone(dirFd, name, copy);
	if (::unlinkat(dirFd, name.c_str(), 0) == 0)
		return true;
	const std::string reason = std::strerror(errno);
	logWarning("'" + printablePath(copyPath) + "' holds a copy of the previous content of '" +
			   printablePath(targetPath) + "' that is no longer needed; it could not be removed (" + reason + ")" +
			   (done ? " and is never put back: a rewrite in place of that file fails until it is removed"
					 : " nor marked as no longer needed, and a later load may put it back"));
	return false;
}

/// Whether the open file `target` is the file the copy was taken from: the
/// same inode of the same file system, born when that one was, and changed no
/// earlier than the copy was made.
bool isRecordedFile(const KeptRecord& record, int target, dev_t copyDevice)
{
	struct stat info{};
	if (::fstat(target, &info) != 0 || !S_ISREG(info.st_mode) || info.st_ino != record.inode)
		return false;
	// a copy whose own device number is no longer the recorded one is on a
	// file system mounted anew since, which its target shares
	const bool sameDevice = info.st_dev == record.device || (copyDevice != record.device && info.st_dev == copyDevice);
	const FileTimes times = timesOf(target);
	const bool bornThen = record.birthNanoseconds < 0 || (times.birthSeconds == record.birthSeconds &&
														   times.birthNanoseconds == record.birthNanoseconds);
	const bool changedSince = std::make_pair(times.changeSeconds, times.changeNanoseconds) >=
							  std::make_pair(record.changeSeconds, record.changeNanoseconds);
	return sameDevice && bornThen && changedSince;
}

/// Whether `length` bytes of `a` and `b` at `offset` are equal.
bool sameBytes(int a, int b, uint64_t offset, size_t length, std::vector<char>& bufferA, std::vector<char>& bufferB)
{
	return readAt(a, bufferA.data(), length, offset) && readAt(b, bufferB.data(), length, offset) &&
		   std::memcmp(bufferA.data(), bufferB.data(), length) == 0;
}

/// Whether the file `target` is as a rewrite from the copy's old content to
/// the recorded new content may have left it: each unit is the old or the new
/// content's, and the size is the old one, one on the way to the new one, or
/// the new one.
/// Any mix of units, not only new ones before old ones: the rewrite writes
/// front to back, but after a power loss the disk holds whichever of its
/// pages the kernel had written back, in no set order.
bool stillHalfWritten(int target, int copy, const KeptCopy& kept)
{
	const uint64_t size = sizeOf(target);
	const uint64_t oldSize = kept.record.oldSize;
	const uint64_t newSize = kept.record.newSize;
	if (size != oldSize && size != newSize && !(oldSize < size && size < newSize))
		return false;
	std::vector<char> file(kUnitBytes), old(kUnitBytes);
	for (uint64_t unit = 0; unit < kept.unitDigests.size() && unit * kUnitBytes < size; ++unit)
	{
		const uint64_t begin = unit * kUnitBytes;
		const uint64_t end = std::min(begin + kUnitBytes, newSize);
		const uint64_t present = std::min(end, size);
		const size_t length = static_cast<size_t>(present - begin);
		if (!readAt(target, file.data(), length, begin))
			return false;
		const bool isNew = present == end && digest(file.data(), length) == kept.unitDigests[unit];
		if (!isNew && !(present <= oldSize && sameBytes(target, copy, begin, length, file, old)))
			return false;
	}
	// past the end of the new content the old content stays until the file is cut
	for (uint64_t begin = newSize; begin < size; begin += kUnitBytes)
		if (!sameBytes(target, copy, begin, static_cast<size_t>(std::min(kUnitBytes, size - begin)), file, old))
			return false;
	return true;
}

enum class Recovery
{
	NotACopy,
	NotOurs,    // another user's, or one that others may write
	Removed,    // put back first where it was still needed
	Left,
};

/// Puts the copy `name` in `folder` (open as `copy`, locked: its save is
/// dead) back into the file it was taken from and removes it; or, where that
/// file is gone, is another file now or was changed since, leaves both and
/// says so. A copy marked done is only removed.
Recovery recoverKept(int dirFd, const std::string& folder, const std::string& name, int copy)
{
	KeptCopy kept;
	const RecordState state = readRecord(copy, kept);
	if (state == RecordState::None)
		return Recovery::NotACopy;
	if (!isOwnCopy(copy))
		return Recovery::NotOurs;
	const std::string copyPath = "'" + printablePath(folder + "/" + name) + "'";
	if (state == RecordState::Damaged)
	{
		logWarning(copyPath + " may hold what an interrupted save kept of a file; it is left as it is: its record is damaged");
		return Recovery::Left;
	}
	const std::string targetPath = folder + "/" + kept.name;
	if (state == RecordState::Done)
		return retire(dirFd, name, copy, folder + "/" + name, targetPath) ? Recovery::Removed : Recovery::Left;
	const auto leave = [&](const std::string& reason) {
		logWarning(copyPath + " holds, in its first " + std::to_string(kept.record.oldSize) +
				   " bytes, the previous content of '" + printablePath(targetPath) +
				   "' from an interrupted save; it is left as it is and not put back: " + reason);
		return Recovery::Left;
	};
	const int fd = ::openat(dirFd, kept.name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
	if (fd < 0)
		return leave(errno == ENOENT ? "the file is gone" : std::string(std::strerror(errno)));
	Descriptor target(fd);
	struct stat copyInfo{};
	if (::fstat(copy, &copyInfo) != 0)
		systemError();
	if (!isRecordedFile(kept.record, fd, copyInfo.st_dev))
		return leave("the file is another one now");
	if (!stillHalfWritten(fd, copy, kept))
		return leave("the file was changed since");
	putBack(copy, fd, kept.record.oldSize);
	target.close();
	logWarning("'" + printablePath(targetPath) +
			   "' was left partly rewritten by an interrupted save; its previous content is restored");
	return retire(dirFd, name, copy, folder + "/" + name, targetPath) ? Recovery::Removed : Recovery::Left;
}

/// Removes the temporary files of dead saves in `folder` and puts the copies
/// of dead in-place rewrites back. Best effort: what cannot be read, locked,
/// told for the library's or removed stays, and nothing here fails the save
/// that called it.
void sweepFolder(const std::string& folder)
{
	DIR* dir = ::opendir(folder.c_str());
	if (!dir)
		return;
	std::vector<std::string> temporaries, copies;
	while (const dirent* entry = ::readdir(dir))
	{
		const std::string name = entry->d_name;
		if (String::startsWith(name, kKeepPrefix))
			copies.push_back(name);
		else if (isTemporaryName(name))
			temporaries.push_back(name);
	}
	const int dirFd = ::dirfd(dir);
	const auto openDead = [dirFd](const std::string& name) {
		const int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
		struct stat info{};
		// the lock fails while the save that made the file runs
		if (fd >= 0 && !(::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && lockFile(fd, LOCK_EX | LOCK_NB) &&
						 stillNamed(dirFd, name.c_str(), fd)))
		{
			::close(fd);
			return -1;
		}
		return fd;
	};
	for (const std::string& name : temporaries)
	{
		const int fd = openDead(name);
		if (fd < 0)
			continue;
		Descriptor file(fd);
		try
		{
			const Mark mark = temporaryMark(fd, name);
			if (mark == Mark::Ours)
				::unlinkat(dirFd, name.c_str(), 0);
			else if (mark == Mark::Unknowable)
				logWarning("'" + printablePath(folder + "/" + name) +
						   "' may be what an interrupted save left; it is left as it is: its file system keeps no "
						   "mark that tells a save's files from others");
		}
		catch (const std::exception&)
		{
		}
	}
	for (const std::string& name : copies)
	{
		const int fd = openDead(name);
		if (fd < 0)
			continue;
		Descriptor copy(fd);
		try
		{
			recoverKept(dirFd, folder, name, fd);
		}
		catch (const std::exception&)
		{
		}
	}
	::closedir(dir);
}

/// Whether this process has not yet swept `folder` (which it notes it now
/// has). A save is dead only once its process is, so one sweep per process
/// finds what dead saves left, and saves into a folder of many files do not
/// each read it whole.
bool firstSweepOf(const std::string& folder)
{
	struct stat info{};
	if (::stat(folder.c_str(), &info) != 0)
		return false;
	static std::mutex mutex;
	static pid_t sweeper = 0;
	static std::set<std::pair<dev_t, ino_t>> swept;
	const std::lock_guard<std::mutex> lock(mutex);
	if (sweeper != ::getpid())    // a forked child is a process of its own
	{
		swept.clear();
		sweeper = ::getpid();
	}
	return swept.insert({info.st_dev, info.st_ino}).second;
}

}    // namespace

std::string temporaryName(const std::string& suffix)
{
	return kHiddenPrefix + randomLetters() + suffix;
}

void markTemporary(int fd, const std::string& name)
{
	const std::string mark = temporaryMarkOf(fd, name);
	::fsetxattr(fd, kTemporaryMark, mark.data(), mark.size(), 0);
}

void unmarkTemporary(int fd)
{
	::fremovexattr(fd, kTemporaryMark);
}

std::string keptCopyName(ino_t inode)
{
	return kKeepPrefix + std::to_string(inode);
}

void appendRecord(int copy, int source, const std::string& fileName, uint64_t oldSize, uint64_t newSize,
				  const ContentReader& readNew)
{
	struct stat info{};
	if (::fstat(source, &info) != 0)
		systemError();
	const FileTimes times = timesOf(source);
	KeptCopy kept;
	KeptRecord& record = kept.record;
	record.device = info.st_dev;
	record.inode = info.st_ino;
	record.birthSeconds = times.birthSeconds;
	record.birthNanoseconds = times.birthNanoseconds;
	record.changeSeconds = times.changeSeconds;
	record.changeNanoseconds = times.changeNanoseconds;
	record.oldSize = oldSize;
	record.newSize = newSize;
	record.nameBytes = fileName.size();
	std::memcpy(record.magic, kRecordMagic, sizeof(record.magic));
	kept.name = fileName;
	kept.unitDigests = unitDigests(newSize, readNew);
	record.checksum = checksumOf(kept);
	writeAll(copy, fileName.data(), fileName.size());
	writeAll(copy, reinterpret_cast<const char*>(kept.unitDigests.data()), kept.unitDigests.size() * sizeof(uint64_t));
	writeAll(copy, reinterpret_cast<const char*>(&record), sizeof(record));
}

void freeCopyName(const std::string& folder, const std::string& name)
{
	Descriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
	const int fd = ::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
	if (fd < 0 && errno == ENOENT)
		return;
	if (fd < 0)
		throw std::runtime_error("the file that has the name its rewrite in place needs beside it, '" + name +
								 "', cannot be opened: " + std::strerror(errno));
	Descriptor other(fd);
	// the lock goes when the save that holds it has removed its copy
	if (!lockFile(fd, LOCK_EX))
		systemError();
	if (!stillNamed(dir.get(), name.c_str(), fd))
		return;
	switch (recoverKept(dir.get(), folder, name, fd))
	{
	case Recovery::Removed:
		return;
	case Recovery::NotACopy:
		throw std::runtime_error("a file that is no copy of this library's, '" + name +
								 "', has the name its rewrite in place needs beside it");
	case Recovery::NotOurs:
		throw std::runtime_error("a file of another user's, or that others may write, '" + name +
								 "', has the name its rewrite in place needs beside it");
	case Recovery::Left:
		throw std::runtime_error("an earlier save's copy of the file, '" + name +
								 "', stays beside it (see the warning) and has the name its rewrite in place needs");
	}
}

bool retireCopy(const std::string& copyPath, int copy, const std::string& targetPath)
{
	return retire(AT_FDCWD, copyPath, copy, copyPath, targetPath);
}

void sweepOnce(const std::string& folder)
{
	if (firstSweepOf(folder))
		sweepFolder(folder);
}

void recoverCopyOf(const std::string& targetPath, ino_t inode)
{
	try
	{
		const std::string folder = folderOf(targetPath);
		const std::string name = keptCopyName(inode);
		const int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
		if (dirFd < 0)
			return;
		Descriptor dir(dirFd);
		const int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
		if (fd < 0)
			return;
		Descriptor copy(fd);
		if (lockFile(fd, LOCK_EX | LOCK_NB) && stillNamed(dirFd, name.c_str(), fd))
			recoverKept(dirFd, folder, name, fd);
	}
	catch (const std::exception&)
	{
	}
}

}    // namespace SaveRecovery
}    // namespace Filesystem
}    // namespace Kestrava
