#include <kestrava/core/SafeSave.h>

#include <kestrava/core/Exceptions.h>
#include <kestrava/core/Filesystem.h>
#include <kestrava/core/Log.h>
#include <kestrava/core/String.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <climits>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <utility>
#include <stdexcept>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

namespace Kestrava {
namespace Filesystem {

namespace {

constexpr const char* kLogCategory = "Filesystem";
constexpr size_t kBufferBytes = 1 << 16;
/// How many symlinks in a row are followed, as the kernel does.
constexpr int kMaxSymlinks = 40;
/// Longer suffixes are not kept in the temporary file's name (which must stay
/// short: the target's name may be as long as the file system allows).
constexpr size_t kMaxKeptSuffix = 16;

[[noreturn]] void fail(const std::string& path, const std::string& reason)
{
	const std::string message = "Cannot write '" + printablePath(path) + "'" + (reason.empty() ? std::string() : ": " + reason);
	throw PySDKDevTools::IOError(message.c_str());
}

/// Throws the reason of a failed system call; safeSave reports it.
[[noreturn]] void systemError(int error = errno)
{
	throw std::runtime_error(std::strerror(error));
}

class Descriptor
{
public:
	explicit Descriptor(int fd)
		: m_fd(fd)
	{
		if (m_fd < 0)
			systemError();
	}
	~Descriptor()
	{
		if (m_fd >= 0)
			::close(m_fd);
	}
	Descriptor(const Descriptor&) = delete;
	Descriptor& operator=(const Descriptor&) = delete;

	int get() const { return m_fd; }
	/// Closes the file; a failed close (a write the kernel could not complete) throws.
	void close()
	{
		const int fd = m_fd;
		m_fd = -1;
		if (::close(fd) != 0)
			systemError();
	}

private:
	int m_fd;
};

void writeAll(int fd, const char* data, size_t size)
{
	while (size > 0)
	{
		const ssize_t n = ::write(fd, data, size);
		if (n < 0)
		{
			if (errno == EINTR)
				continue;
			systemError();
		}
		data += n;
		size -= static_cast<size_t>(n);
	}
}

std::string folderOf(const std::string& path)
{
	const size_t slash = path.find_last_of('/');
	if (slash == std::string::npos)
		return ".";
	return slash == 0 ? "/" : path.substr(0, slash);
}

/// The text after the last dot of the file name ("" when none).
std::string suffixOf(const std::string& path)
{
	const std::string name = Path(path).fileName();
	const size_t dot = name.find_last_of('.');
	return dot == std::string::npos || dot == 0 ? std::string() : name.substr(dot + 1);
}

bool mayAccess(const std::string& path, int mode)
{
	return ::faccessat(AT_FDCWD, path.c_str(), mode, AT_EACCESS) == 0;
}

/// The file that a save of `path` writes: `path` itself, or what the symlinks
/// it names lead to.
struct Target
{
	std::string path;
	bool exists = false;
	struct stat info{};
};

std::string linkTarget(const std::string& link)
{
	std::vector<char> text(PATH_MAX + 1);
	const ssize_t n = ::readlink(link.c_str(), text.data(), text.size());
	if (n < 0)
		systemError();
	if (static_cast<size_t>(n) == text.size())
		systemError(ENAMETOOLONG);
	const std::string target(text.data(), static_cast<size_t>(n));
	return target.empty() || target[0] == '/' ? target : folderOf(link) + "/" + target;
}

/// Follows symlinks to the file a save writes, and refuses what writing that
/// file would fail on: a folder or device, a file the user may not write.
Target resolveTarget(const std::string& path)
{
	Target target{path};
	for (int followed = 0;; ++followed)
	{
		if (::lstat(target.path.c_str(), &target.info) != 0)
		{
			if (errno != ENOENT)
				systemError();
			return target;    // a new file (or a dangling link's file)
		}
		if (!S_ISLNK(target.info.st_mode))
			break;
		if (followed == kMaxSymlinks)
			systemError(ELOOP);
		target.path = linkTarget(target.path);
	}
	if (S_ISDIR(target.info.st_mode))
		systemError(EISDIR);
	if (!S_ISREG(target.info.st_mode))
		throw std::runtime_error("not a regular file");
	if (!mayAccess(target.path, W_OK))
		systemError();
	target.exists = true;
	return target;
}

/// Whether the target has an access control list, which a new file would not
/// get (its permission bits alone would then grant what the list's mask does).
bool hasAccessControlList(const std::string& path)
{
	return ::getxattr(path.c_str(), "system.posix_acl_access", nullptr, 0) >= 0;
}

/// Whether a new file renamed over the target leaves the same result as
/// writing the target would: no other hard link loses the content, the user
/// may give it the target's owner, the folder takes the rename, and the
/// target's permissions are its permission bits alone.
bool replaceableByRename(const Target& target, const std::string& folder)
{
	if (!target.exists)
		return true;
	const bool mayOwn = target.info.st_uid == ::geteuid() || ::geteuid() == 0;
	return target.info.st_nlink == 1 && mayOwn && mayAccess(folder, W_OK | X_OK) &&
		   !hasAccessControlList(target.path);
}

std::string temporaryFolder()
{
	const char* folder = std::getenv("TMPDIR");
	return folder && *folder ? folder : "/tmp";
}

/// Reads `size` bytes at `offset`; false when the file ends before.
bool readAt(int fd, void* buffer, size_t size, uint64_t offset)
{
	char* out = static_cast<char*>(buffer);
	while (size > 0)
	{
		const ssize_t n = ::pread(fd, out, size, static_cast<off_t>(offset));
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0)
			systemError();
		if (n == 0)
			return false;
		out += n;
		size -= static_cast<size_t>(n);
		offset += static_cast<uint64_t>(n);
	}
	return true;
}

/// Copies what `source` holds, from its start and at most `limit` bytes, to
/// `target` at its current position; returns how many bytes that was.
uint64_t copyAll(int source, int target, uint64_t limit = UINT64_MAX)
{
	std::vector<char> buffer(kBufferBytes);
	uint64_t offset = 0;
	while (offset < limit)
	{
		const size_t wanted = static_cast<size_t>(std::min<uint64_t>(buffer.size(), limit - offset));
		const ssize_t n = ::pread(source, buffer.data(), wanted, static_cast<off_t>(offset));
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0)
			systemError();
		if (n == 0)
			break;
		writeAll(target, buffer.data(), static_cast<size_t>(n));
		offset += static_cast<uint64_t>(n);
	}
	return offset;
}

uint64_t sizeOf(int fd)
{
	struct stat info{};
	if (::fstat(fd, &info) != 0)
		systemError();
	return static_cast<uint64_t>(info.st_size);
}

/// Makes `target` hold exactly the first `size` bytes of `source`, on the disk.
void putBack(int source, int target, uint64_t size)
{
	copyAll(source, target, size);
	if (::ftruncate(target, static_cast<off_t>(size)) != 0 || ::fsync(target) != 0)
		systemError();
}

/// The complete new content of a save: its temporary file, or bytes in memory.
class NewContent
{
public:
	explicit NewContent(int fd)
		: m_fd(fd)
		, m_size(sizeOf(fd))
	{
	}
	NewContent(const char* bytes, size_t size)
		: m_bytes(bytes)
		, m_inMemory(true)
		, m_size(size)
	{
	}

	uint64_t size() const { return m_size; }
	/// Reads `size` bytes at `offset` (which the content holds) into `buffer`.
	void read(uint64_t offset, char* buffer, size_t size) const
	{
		if (m_inMemory)
			std::memcpy(buffer, m_bytes + offset, size);
		else if (!readAt(m_fd, buffer, size, offset))
			throw std::runtime_error("the new content was cut short");
	}
	/// Writes all of it to `fd` at its current position; bytes in memory in one write.
	void writeTo(int fd) const
	{
		if (m_inMemory)
			writeAll(fd, m_bytes, m_size);
		else if (copyAll(m_fd, fd) != m_size)
			throw std::runtime_error("the new content was cut short");
	}

private:
	int m_fd = -1;
	const char* m_bytes = nullptr;
	bool m_inMemory = false;
	uint64_t m_size;
};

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
constexpr int kNameAttempts = 100;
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

bool startsWith(const std::string& text, const char* prefix)
{
	return text.compare(0, std::strlen(prefix), prefix) == 0;
}

/// ".kst-" and six letters or digits, then the end or a suffix.
bool isTemporaryName(const std::string& name)
{
	const size_t start = std::strlen(kHiddenPrefix);
	if (!startsWith(name, kHiddenPrefix) || name.size() < start + kRandomLetters)
		return false;
	for (size_t i = start; i < start + kRandomLetters; ++i)
		if (!std::isalnum(static_cast<unsigned char>(name[i])))
			return false;
	return name.size() == start + kRandomLetters || name[start + kRandomLetters] == '.';
}

std::string keepName(ino_t inode)
{
	return kKeepPrefix + std::to_string(inode);
}

bool lockFile(int fd, int operation)
{
	int result = 0;
	while ((result = ::flock(fd, operation)) != 0 && errno == EINTR)
	{
	}
	return result == 0;
}

bool sameFile(const struct stat& a, const struct stat& b)
{
	return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

/// Whether `fd` is still the file named `name` in the folder `folder`.
bool stillNamed(int folder, const char* name, int fd)
{
	struct stat own{}, named{};
	return ::fstat(fd, &own) == 0 && own.st_nlink > 0 && ::fstatat(folder, name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
		   sameFile(own, named);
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

/// Marks the temporary file `fd` as a save's before it is named `name`. On a
/// file system without extended attributes it stays unmarked: a dead save's
/// file there is then left, with a warning.
void markTemporary(int fd, const std::string& name)
{
	const std::string mark = temporaryMarkOf(fd, name);
	::fsetxattr(fd, kTemporaryMark, mark.data(), mark.size(), 0);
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

std::vector<uint64_t> unitDigests(const NewContent& content)
{
	std::vector<uint64_t> out(unitCount(content.size()));
	std::vector<char> unit(kUnitBytes);
	for (uint64_t i = 0; i < out.size(); ++i)
	{
		const size_t length = static_cast<size_t>(std::min(kUnitBytes, content.size() - i * kUnitBytes));
		content.read(i * kUnitBytes, unit.data(), length);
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

/// Appends to the copy `copy`, which holds the first `oldSize` bytes of the
/// file `source` (named `name`), the record of that file and of `content`.
void writeRecord(int copy, int source, const std::string& name, uint64_t oldSize, const NewContent& content)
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
	record.newSize = content.size();
	record.nameBytes = name.size();
	std::memcpy(record.magic, kRecordMagic, sizeof(record.magic));
	kept.name = name;
	kept.unitDigests = unitDigests(content);
	record.checksum = checksumOf(kept);
	writeAll(copy, name.data(), name.size());
	writeAll(copy, reinterpret_cast<const char*>(kept.unitDigests.data()), kept.unitDigests.size() * sizeof(uint64_t));
	writeAll(copy, reinterpret_cast<const char*>(&record), sizeof(record));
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

/// Removes the copy named `name` in `dirFd` (open as `copy`, shown as
/// `copyPath`) once nothing needs it (its save completed, or it is put back
/// into `targetPath`): marked done first, so that a copy the folder does not
/// let go of is never put back. Returns whether it is gone; a copy that stays
/// is named in a warning.
bool retireCopy(int dirFd, const std::string& name, int copy, const std::string& copyPath, const std::string& targetPath)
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
		return retireCopy(dirFd, name, copy, folder + "/" + name, targetPath) ? Recovery::Removed : Recovery::Left;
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
	return retireCopy(dirFd, name, copy, folder + "/" + name, targetPath) ? Recovery::Removed : Recovery::Left;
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
		if (startsWith(name, kKeepPrefix))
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

/// Puts back the copy that a dead rewrite in place of `target` left beside
/// it, unless its save still runs (see recoverKept). Never fails: what cannot
/// be put back stays for a later save or load.
void recoverCopyOf(const Target& target)
{
	if (!target.exists)
		return;
	try
	{
		const std::string folder = folderOf(target.path);
		const std::string name = keepName(target.info.st_ino);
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

/// What a save does first about dead saves: it sweeps `workFolder` (where
/// its temporary file goes; none when empty) once in the process, and puts
/// back its target's own kept copy.
void recoverBeforeSave(const Target& target, const std::string& workFolder)
{
	if (!workFolder.empty() && firstSweepOf(workFolder))
		sweepFolder(workFolder);
	recoverCopyOf(target);
}

/// A new, empty, private file in `folder` for the content of a save, locked
/// while it exists. Where the file system allows, it has no name until it is
/// complete, so a save that is killed leaves nothing; otherwise (and once
/// named) it has a short hidden name, removed again unless the file was
/// renamed over the target or kept.
class TemporaryFile
{
public:
	TemporaryFile(const std::string& folder, const std::string& suffix)
		: m_folder(folder)
		, m_suffix(!suffix.empty() && suffix.size() <= kMaxKeptSuffix ? "." + suffix : std::string())
	{
		const int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
		if (fd >= 0)
		{
			m_fd = fd;
			m_writerPath = "/proc/self/fd/" + std::to_string(fd);
			// locked before it has a name, which other saves then leave alone
			if (::access(m_writerPath.c_str(), W_OK) == 0 && lockFile(fd, LOCK_EX))
				return;
			::close(fd);    // without /proc the file could not be named
			m_fd = -1;
		}
		createNamed();
	}
	~TemporaryFile()
	{
		// removed while locked: no other save takes it for a dead one's
		if (!m_path.empty())
			::unlink(m_path.c_str());
		if (m_fd >= 0)
			::close(m_fd);
	}
	TemporaryFile(const TemporaryFile&) = delete;
	TemporaryFile& operator=(const TemporaryFile&) = delete;

	/// The path a writer opens to write the file.
	const std::string& writerPath() const { return m_writerPath; }
	int fd() const { return m_fd; }
	/// Gives the file a hidden name in its folder (when it has none yet).
	const std::string& name()
	{
		for (int attempt = 0; m_path.empty(); ++attempt)
		{
			const std::string name = kHiddenPrefix + randomLetters() + m_suffix;
			markTemporary(m_fd, name);
			if (link(m_folder + "/" + name))
				m_path = m_folder + "/" + name;
			else if (attempt == kNameAttempts)
				systemError(EEXIST);
		}
		return m_path;
	}
	/// Gives the file the name `path` in its folder; false when that name is taken.
	bool nameAs(const std::string& path)
	{
		if (!m_path.empty())
		{
			if (::link(m_path.c_str(), path.c_str()) != 0)
			{
				if (errno == EEXIST)
					return false;
				systemError();
			}
			::unlink(m_path.c_str());
		}
		else if (!link(path))
			return false;
		m_path = path;
		return true;
	}
	/// The file's name is no longer the save's to remove (renamed over the
	/// target, or a copy that must stay).
	void release() { m_path.clear(); }

private:
	bool link(const std::string& path)
	{
		if (::linkat(AT_FDCWD, m_writerPath.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0)
			return true;
		if (errno != EEXIST)
			systemError();
		return false;
	}

	void createNamed()
	{
		for (int attempt = 0; attempt < kNameAttempts; ++attempt)
		{
			const std::string name = kHiddenPrefix + randomLetters() + m_suffix;
			const std::string path = m_folder + "/" + name;
			const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
			if (fd < 0)
			{
				if (errno == EEXIST)
					continue;
				systemError();
			}
			// a save cleaning the folder may have taken the file for a dead
			// save's between its creation and the lock: then it has another
			// name
			if (lockFile(fd, LOCK_EX) && stillNamed(AT_FDCWD, path.c_str(), fd))
			{
				markTemporary(fd, name);
				m_fd = fd;
				m_path = m_writerPath = path;
				return;
			}
			::close(fd);
		}
		systemError(EEXIST);
	}

	std::string m_folder;
	std::string m_suffix;
	int m_fd = -1;
	std::string m_writerPath;
	std::string m_path;
};

/// Flushes a finished file to the disk, so that nothing replaces the target
/// whose blocks are still missing; write errors the writer missed show here.
void syncFile(int fd)
{
	if (::fsync(fd) != 0)
		systemError();
}

/// Makes a rename durable. A file system that cannot sync folders still holds
/// the complete new file, so a failure here is not the save's.
void syncFolder(const std::string& folder)
{
	const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (fd >= 0)
	{
		::fsync(fd);
		::close(fd);
	}
}

/// Gives the finished temporary file the target's permission bits and owner
/// (the default new-file mode for a new file) and renames it over the target.
/// False when the owner cannot be given; the content is then written in place.
bool replaceByRename(TemporaryFile& temporary, const Target& target)
{
	if (target.exists)
	{
		struct stat own{};
		if (::fstat(temporary.fd(), &own) != 0)
			systemError();
		if ((own.st_uid != target.info.st_uid || own.st_gid != target.info.st_gid) &&
			::fchown(temporary.fd(), target.info.st_uid, target.info.st_gid) != 0)
		{
			if (errno == EPERM)
				return false;
			systemError();
		}
	}
	// writing a file keeps its permission bits (less set-user and set-group-ID)
	const mode_t mode = target.exists ? target.info.st_mode & 0777 : static_cast<mode_t>(newFileMode());
	if (::fchmod(temporary.fd(), mode) != 0)
		systemError();
	if (::rename(temporary.name().c_str(), target.path.c_str()) != 0)
		systemError();
	temporary.release();
	// the file is the target now, and no longer a save's temporary file
	::fremovexattr(temporary.fd(), kTemporaryMark);
	syncFolder(folderOf(target.path));
	return true;
}

/// Refuses, before the target is touched, content that the file size limit or
/// the disk would not take: the space is reserved (without changing the
/// file's size) where the file system can do that.
void reserve(int fd, uint64_t size)
{
	struct rlimit limit{};
	if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && size > limit.rlim_cur)
		systemError(EFBIG);
	if (size == 0)
		return;
	int result = 0;
	while ((result = ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size))) != 0 && errno == EINTR)
	{
	}
	if (result != 0 && errno != EOPNOTSUPP && errno != ENOSYS)
		systemError();
}

/// A copy of the target's present content on the disk beside it, named after
/// its inode number, for as long as the target is rewritten in place. It is
/// retired (marked done, then removed) when it goes, unless kept for a later
/// save or load to put back.
class OldContent
{
public:
	OldContent() = default;
	OldContent(std::unique_ptr<TemporaryFile> copy, uint64_t size, std::string targetPath)
		: m_copy(std::move(copy))
		, m_size(size)
		, m_targetPath(std::move(targetPath))
	{
	}
	OldContent(OldContent&&) = default;
	OldContent& operator=(OldContent&& other)
	{
		retire();
		m_copy = std::move(other.m_copy);
		m_size = other.m_size;
		m_targetPath = std::move(other.m_targetPath);
		return *this;
	}
	~OldContent() { retire(); }

	bool exists() const { return m_copy != nullptr; }
	int fd() const { return m_copy->fd(); }
	uint64_t size() const { return m_size; }
	/// Leaves the copy for the next save or load to put back.
	void keep()
	{
		m_copy->release();
		m_copy.reset();
	}
	/// Removes the copy, which nothing needs any more (see retireCopy).
	void retire() noexcept
	{
		if (!m_copy)
			return;
		try
		{
			const std::string path = m_copy->name();
			retireCopy(AT_FDCWD, path, m_copy->fd(), path, m_targetPath);
		}
		catch (const std::exception&)
		{
		}
		m_copy->release();
		m_copy.reset();
	}

private:
	std::unique_ptr<TemporaryFile> m_copy;
	uint64_t m_size = 0;
	std::string m_targetPath;
};

OldContent keepOldContent(const Target& target, const std::string& folder, const NewContent& content)
{
	const std::string name = keepName(target.info.st_ino);
	while (true)
	{
		auto copy = std::make_unique<TemporaryFile>(folder, "");
		Descriptor source(::open(target.path.c_str(), O_RDONLY | O_CLOEXEC));
		const uint64_t size = copyAll(source.get(), copy->fd());
		writeRecord(copy->fd(), source.get(), Path(target.path).fileName(), size, content);
		syncFile(copy->fd());
		if (copy->nameAs(folder + "/" + name))
		{
			syncFolder(folder);
			return OldContent(std::move(copy), size, target.path);
		}
		// Another save rewrites the file: this one waits for it to end (its
		// lock goes when it has removed its copy) and then keeps what it wrote.
		// A copy still there once the lock is had is a dead save's: it is put
		// back first, if it is this file's and can be, and goes; one that stays
		// ends the save.
		Descriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
		const int fd = ::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
		if (fd < 0 && errno == ENOENT)
			continue;
		if (fd < 0)
			throw std::runtime_error("the file that has the name its rewrite in place needs beside it, '" + name +
									 "', cannot be opened: " + std::strerror(errno));
		Descriptor other(fd);
		if (!lockFile(fd, LOCK_EX))
			systemError();
		if (!stillNamed(dir.get(), name.c_str(), fd))
			continue;
		switch (recoverKept(dir.get(), folder, name, fd))
		{
		case Recovery::Removed:
			continue;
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
}

/// Writes the new content over the target's where it is. Only where renaming
/// cannot give the result of writing the file (another hard link would keep
/// the old content, the user may not give a new file the target's owner, the
/// target has an access control list, or the user may not write the folder):
/// the content is then complete, in memory or in a temporary file, before
/// the target is opened, and its space is reserved first, so a full disk or a
/// file size limit fails before anything of the old content is lost.
/// Where the folder takes files, the old content is first copied beside the
/// target, and stays there until the new content is on the disk: a failed
/// rewrite puts it back at once, a killed one the next load or save of the
/// file. Without that copy, what the disk fails to write after the rewrite
/// began can no longer be undone; the error says so.
void writeInPlace(const Target& target, const NewContent& content)
{
	const std::string folder = folderOf(target.path);
	OldContent old;
	if (mayAccess(folder, W_OK | X_OK))
		old = keepOldContent(target, folder, content);
	Descriptor fd(::open(target.path.c_str(), O_WRONLY | O_CLOEXEC));
	reserve(fd.get(), content.size());
	try
	{
		content.writeTo(fd.get());
		if (::ftruncate(fd.get(), static_cast<off_t>(content.size())) != 0 || ::fsync(fd.get()) != 0)
			systemError();
		fd.close();
	}
	catch (const std::exception& e)
	{
		if (!old.exists())
			throw std::runtime_error(std::string(e.what()) +
									 " (the file was being rewritten in place and may be incomplete)");
		bool restored = false;
		try
		{
			Descriptor again(::open(target.path.c_str(), O_WRONLY | O_CLOEXEC));
			putBack(old.fd(), again.get(), old.size());
			again.close();
			restored = true;
		}
		catch (const std::exception&)
		{
		}
		if (restored)
			throw std::runtime_error(e.what());    // the copy is retired as it goes
		old.keep();    // for the next save or load to put back
		throw std::runtime_error(std::string(e.what()) +
								 " (the file was being rewritten in place and may be incomplete; its old content is "
								 "kept beside it as '" + keepName(target.info.st_ino) + "')");
	}
	// the copy goes once the new content is on the disk, and for good: it is
	// marked done first, and the folder synced after, so that neither a copy
	// the folder keeps nor one that comes back after a power loss puts the
	// old content back
	if (old.exists())
	{
		old.retire();
		syncFolder(folder);
	}
}

void checkPath(const std::string& path)
{
	if (path.empty())
		fail(path, "empty path");
	if (hasNullCharacter(path))
		fail(path, "the path contains a null character");
}

}    // namespace

std::string printablePath(const std::string& path)
{
	return String::replaceAll(path, std::string(1, '\0'), "\\0");
}

void safeSave(const std::string& path, const FileWriter& write)
{
	checkPath(path);
	try
	{
		const Target target = resolveTarget(path);
		const std::string folder = folderOf(target.path);
		const bool byRename = replaceableByRename(target, folder);
		// the writer needs a file; for a save in place whose folder takes no
		// new file, it is made among the temporary files
		const bool beside = byRename || mayAccess(folder, W_OK | X_OK);
		const std::string workFolder = beside ? folder : temporaryFolder();
		recoverBeforeSave(target, workFolder);
		TemporaryFile temporary(workFolder, suffixOf(path));
		if (!write(temporary.writerPath()))
			throw std::runtime_error("the writer failed");
		syncFile(temporary.fd());
		if (byRename && replaceByRename(temporary, target))
			return;
		writeInPlace(target, NewContent(temporary.fd()));
	}
	catch (const std::exception& e)
	{
		fail(path, e.what());
	}
}

void safeSaveBytes(const std::string& path, const void* data, size_t size)
{
	checkPath(path);
	const char* bytes = static_cast<const char*>(data);
	try
	{
		const Target target = resolveTarget(path);
		const std::string folder = folderOf(target.path);
		recoverBeforeSave(target, mayAccess(folder, W_OK | X_OK) ? folder : std::string());
		if (replaceableByRename(target, folder))
		{
			TemporaryFile temporary(folder, suffixOf(path));
			writeAll(temporary.fd(), bytes, size);
			syncFile(temporary.fd());
			if (replaceByRename(temporary, target))
				return;
		}
		writeInPlace(target, NewContent(bytes, size));
	}
	catch (const std::exception& e)
	{
		fail(path, e.what());
	}
}

void recoverInterruptedSave(const std::string& path)
{
	try
	{
		if (!path.empty() && !hasNullCharacter(path))
			recoverCopyOf(resolveTarget(path));
	}
	catch (const std::exception&)
	{
		// what cannot be put back stays for a later save or load
	}
}

void safeSaveBytes(const std::string& path, const std::string& bytes)
{
	safeSaveBytes(path, bytes.data(), bytes.size());
}

FileOutput::FileOutput(const std::string& path)
	: m_fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666))
{
	if (m_fd < 0)
		systemError();
	m_buffer.reserve(kBufferBytes);
}

FileOutput::~FileOutput()
{
	if (m_fd >= 0)
		::close(m_fd);
}

void FileOutput::write(const void* data, size_t size)
{
	if (m_fd < 0)
		throw std::logic_error("write to a closed file");
	if (m_buffer.size() + size > kBufferBytes)
		flush();
	if (size >= kBufferBytes)
		writeAll(m_fd, static_cast<const char*>(data), size);
	else
		m_buffer.append(static_cast<const char*>(data), size);
}

void FileOutput::flush()
{
	writeAll(m_fd, m_buffer.data(), m_buffer.size());
	m_buffer.clear();
}

void FileOutput::close()
{
	if (m_fd < 0)
		return;
	flush();
	const int fd = m_fd;
	m_fd = -1;
	if (::close(fd) != 0)
		systemError();
}

}    // namespace Filesystem
}    // namespace Kestrava
