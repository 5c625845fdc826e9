#include "SaveRecovery.h"

#include "FileCalls.h"
#include "FileUseLocks.h"

#include <kestrava/core/AfterFork.h>
#include <kestrava/core/Filesystem.h>
#include <kestrava/core/Log.h>
#include <kestrava/core/SafeSave.h>
#include <kestrava/core/String.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <optional>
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
// (".kst-keep-XXXXXX", a name no file had when the save made it). The save
// that makes one holds an exclusive lock on it as long as it runs; one that
// nobody holds is what a killed save left, if it is this library's at all:
// users name files as they like, so a name says nothing. A temporary file
// carries an extended attribute naming its own inode number and name (which
// a copy of it made elsewhere, or a file renamed over, does not match). A
// copy ends in a record of the file it was taken from (device, inode number,
// name) and of the content the rewrite writes, and the file rewritten
// carries a mark naming the copy for as long as the rewrite runs. A
// process's first save into a folder removes such a temporary file; a copy
// goes back only into a file that carries the mark naming it, only while
// every byte of the file is still what the old or the new content holds
// there, and only when the copy is the user's own and no one else may write
// it (in a shared folder another user could plant one). A load never writes:
// it refuses a marked file that is neither all old nor all new content,
// naming the copy. A copy whose save completed, or that was put back, is
// marked done before it is removed, so that one the folder does not let go
// of is never put back again. What cannot be told for certain stays, with a
// warning naming it.

constexpr const char kHiddenPrefix[] = ".kst-";
constexpr const char kKeepPrefix[] = ".kst-keep-";
constexpr size_t kRandomLetters = 6;
constexpr const char kTemporaryMark[] = "user.kestrava.temporary";
/// The mark of a file rewritten in place: the name of its copy (or nothing).
constexpr const char kRewriteMark[] = "user.kestrava.rewrite";
/// How long a save or load waits for a save of its file in another process.
constexpr double kOtherSaveSeconds = 60;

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

constexpr char kRecordMagic[16] = "kestrava-kept-2";
/// What the record of a copy that is no longer needed ends in instead.
constexpr char kDoneMagic[16] = "kestrava-done-2";
constexpr uint64_t kUnitBytes = 4096;
constexpr uint64_t kMaxNameBytes = 4096;

struct KeptRecord
{
	uint64_t device = 0;
	uint64_t inode = 0;
	uint64_t oldSize = 0;
	uint64_t newSize = 0;
	uint64_t nameBytes = 0;
	uint64_t checksum = 0;    // of the name, the digests and the fields above
	char magic[16] = {};
};
static_assert(sizeof(KeptRecord) == 64, "the record has no padding");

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

/// Whether the file `fd` may be trusted as one that this user's saves made:
/// a regular file of the user's that no one else may write (which its save
/// did not allow). Asked before any lock of it is taken: another user's file
/// is never waited for.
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
bool retire(int dirFd, const std::string& name, int copy, const std::string& copyPath, const std::string& targetPath,
			int markedTarget)
{
	const bool done = markDone(dirFd, name, copy);
	if (markedTarget >= 0)
		unmarkRewrite(markedTarget);
	if (::unlinkat(dirFd, name.c_str(), 0) == 0)
		return true;
	const std::string reason = std::strerror(errno);
	logWarning("'" + printablePath(copyPath) + "' holds a copy of the previous content of '" +
			   printablePath(targetPath) + "' that is no longer needed; it could not be removed (" + reason + ")" +
			   (done ? " and is never put back" : " nor marked as no longer needed"));
	return false;
}

/// The mark of a rewrite in place on `target` (the name of its copy, or ""),
/// or nothing where it carries none.
std::optional<std::string> rewriteMarkOf(int target)
{
	std::string mark(kMaxNameBytes, '\0');
	const ssize_t n = ::fgetxattr(target, kRewriteMark, mark.data(), mark.size());
	if (n < 0)
		return std::nullopt;
	mark.resize(static_cast<size_t>(n));
	return mark;
}

/// Whether the open file `target` is the file the copy was taken from: the
/// same inode of the same file system. (Only asked of a file whose mark
/// names the copy: an inode number alone is handed on to later files.)
bool isRecordedFile(const KeptRecord& record, int target, dev_t copyDevice)
{
	struct stat info{};
	if (::fstat(target, &info) != 0 || !S_ISREG(info.st_mode) || info.st_ino != record.inode)
		return false;
	// a copy whose own device number is no longer the recorded one is on a
	// file system mounted anew since, which its target shares
	return info.st_dev == record.device || (copyDevice != record.device && info.st_dev == copyDevice);
}

enum class Content
{
	Old,            // all of the old content, as the copy holds it
	New,            // all of the recorded new content
	HalfWritten,    // some units old, some new
	Other,          // anything else: changed since
};

/// What the file `target` holds, next to the copy's old content and the
/// recorded new content. Half written: each unit is the old or the new
/// content's, and the size is the old one, one on the way to the new one, or
/// the new one; any mix of units, not only new ones before old ones: the
/// rewrite writes front to back, but after a power loss the disk holds
/// whichever of its pages the kernel had written back, in no set order.
Content contentOf(int target, int copy, const KeptCopy& kept)
{
	const uint64_t size = sizeOf(target);
	const uint64_t oldSize = kept.record.oldSize;
	const uint64_t newSize = kept.record.newSize;
	if (size != oldSize && size != newSize && !(oldSize < size && size < newSize))
		return Content::Other;
	bool allOld = size == oldSize, allNew = size == newSize;
	std::vector<char> file(kUnitBytes), old(kUnitBytes);
	for (uint64_t begin = 0; begin < size;)
	{
		// the units of the new content, then what is left of the old one past
		// its end until the file is cut
		const bool inNew = begin < newSize;
		const uint64_t end = inNew ? std::min(begin + kUnitBytes, newSize) : begin + kUnitBytes;
		const size_t length = static_cast<size_t>(std::min(end, size) - begin);
		if (!readAt(target, file.data(), length, begin))
			return Content::Other;
		const bool isNew =
			inNew && begin + length == end && digest(file.data(), length) == kept.unitDigests[begin / kUnitBytes];
		const bool isOld = begin + length <= oldSize && readAt(copy, old.data(), length, begin) &&
						   std::memcmp(file.data(), old.data(), length) == 0;
		if (!isOld && !isNew)
			return Content::Other;
		allOld = allOld && isOld;
		allNew = allNew && isNew;
		begin += length;
	}
	return allOld ? Content::Old : allNew ? Content::New : Content::HalfWritten;
}

bool isRegularFile(int fd)
{
	struct stat info{};
	return ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
}

/// A file's mark and the copy it names, once no running save holds that copy.
struct MarkedRewrite
{
	enum class Found
	{
		Unmarked,
		NoCopy,         // the rewrite could keep no copy
		CopyGone,
		NotOurs,        // another user's, one that others may write, or no copy at all
		Damaged,
		OtherFiles,     // a copy of another file
		Done,
		Valid,
	};
	Found found = Found::Unmarked;
	std::string copyName;
	std::optional<Descriptor> copy;    // locked
	KeptCopy kept;
};

/// What the mark on the open file `target` (named `name` in `dirFd`) says.
/// A copy it names that a running save of the user's holds is waited for
/// (kOtherSaveSeconds at most; then this throws).
MarkedRewrite inspectMark(int dirFd, const std::string& name, int target)
{
	MarkedRewrite out;
	while (true)
	{
		const std::optional<std::string> mark = rewriteMarkOf(target);
		if (!mark)
			return out;
		out.copyName = *mark;
		if (mark->empty())
		{
			out.found = MarkedRewrite::Found::NoCopy;
			return out;
		}
		if (!String::startsWith(*mark, kKeepPrefix) || mark->find('/') != std::string::npos)
		{
			out.found = MarkedRewrite::Found::NotOurs;
			return out;
		}
		const int fd = ::openat(dirFd, mark->c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
		if (fd < 0)
		{
			// the save that ends its rewrite takes the mark off before it removes the copy
			if (errno != ENOENT || rewriteMarkOf(target) != mark)
				continue;
			out.found = MarkedRewrite::Found::CopyGone;
			return out;
		}
		out.copy.emplace(fd);
		if (!isOwnCopy(fd))
		{
			out.found = MarkedRewrite::Found::NotOurs;
			return out;
		}
		if (!lockWithin(fd, kOtherSaveSeconds))
			throw std::runtime_error("another save of the file, which holds '" + *mark + "', did not end within " +
									 std::to_string(static_cast<int>(kOtherSaveSeconds)) + " s");
		if (!stillNamed(dirFd, mark->c_str(), fd))
			continue;
		struct stat copyInfo{};
		if (::fstat(fd, &copyInfo) != 0)
			systemError();
		const RecordState state = readRecord(fd, out.kept);
		if (state == RecordState::None || state == RecordState::Damaged)
			out.found = state == RecordState::None ? MarkedRewrite::Found::NotOurs : MarkedRewrite::Found::Damaged;
		else if (!isRecordedFile(out.kept.record, target, copyInfo.st_dev) || out.kept.name != name)
			out.found = MarkedRewrite::Found::OtherFiles;
		else
			out.found = state == RecordState::Done ? MarkedRewrite::Found::Done : MarkedRewrite::Found::Valid;
		return out;
	}
}

/// Why a file that carries the mark of an interrupted rewrite is not whole,
/// or cannot be shown to be ("" where it is whole).
std::string halfWrittenReason(const MarkedRewrite& marked, const std::string& copyPath, int target)
{
	using Found = MarkedRewrite::Found;
	const std::string interrupted = "a save that rewrote it in place was interrupted";
	switch (marked.found)
	{
	case Found::Unmarked:
	case Found::Done:
		return "";
	case Found::Valid:
	{
		const Content content = contentOf(target, marked.copy->get(), marked.kept);
		if (content == Content::Old || content == Content::New)
			return "";
		return interrupted + " and left it partly written; its previous content is kept as '" + copyPath +
			   "' (its first " + std::to_string(marked.kept.record.oldSize) + " bytes): save the file again, or put that back";
	}
	case Found::NoCopy:
		// such a rewrite keeps no copy to hold a lock on: it may also still run
		return "a save rewrites it in place, or did and was interrupted, and may have left it partly written (no "
			   "copy of its previous content could be kept); save the file again";
	case Found::CopyGone:
		return interrupted + " and may have left it partly written; the copy of its previous content, '" + copyPath +
			   "', is gone; save the file again";
	case Found::NotOurs:
	case Found::Damaged:
	case Found::OtherFiles:
		break;
	}
	return interrupted + " and may have left it partly written; '" + copyPath +
		   "', which its mark names, is no copy of the user's of that file; save the file again";
}

void keptWithWarning(const std::string& copyPath, const KeptCopy& kept, const std::string& targetPath,
					 const std::string& reason)
{
	logWarning("'" + printablePath(copyPath) + "' holds, in its first " + std::to_string(kept.record.oldSize) +
			   " bytes, the previous content of '" + printablePath(targetPath) +
			   "' from an interrupted save; it is left as it is and not put back: " + reason);
}

/// Settles a dead rewrite in place of `target` (named `targetPath`, open for
/// writing, its mark inspected as `marked`) before a save writes all of it.
void settleMarked(MarkedRewrite& marked, int dirFd, const std::string& copyPath, const std::string& targetPath,
				  int target)
{
	using Found = MarkedRewrite::Found;
	if (marked.found == Found::Valid)
	{
		const Content content = contentOf(target, marked.copy->get(), marked.kept);
		if (content == Content::HalfWritten)
		{
			putBack(marked.copy->get(), target, marked.kept.record.oldSize);
			logWarning("'" + printablePath(targetPath) +
					   "' was left partly rewritten by an interrupted save; its previous content is restored");
		}
		if (content == Content::Other)
			keptWithWarning(copyPath, marked.kept, targetPath, "the file was changed since");
		else
			retire(dirFd, marked.copyName, marked.copy->get(), copyPath, targetPath, target);
	}
	else if (marked.found == Found::Done)
		retire(dirFd, marked.copyName, marked.copy->get(), copyPath, targetPath, target);
	else if (marked.found == Found::Damaged)
		logWarning("'" + printablePath(copyPath) + "' may hold what an interrupted save kept of '" +
				   printablePath(targetPath) + "'; it is left as it is: its record is damaged");
	unmarkRewrite(target);
}

/// The folder and name of `path`, with the folder open.
struct FolderEntry
{
	std::string folder;
	std::string name;
	Descriptor dir;

	explicit FolderEntry(const std::string& path)
		: folder(folderOf(path))
		, name(Path(path).fileName())
		, dir(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC))
	{
	}
	std::string pathOf(const std::string& other) const { return folder + "/" + other; }
};

/// Opens the file `name` in `dirFd` for a sweep: a regular file of the
/// user's, locked, which no running save holds (-1 otherwise; its lock is
/// tried once, never waited for).
int openDead(int dirFd, const std::string& name)
{
	const int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
	struct stat info{};
	if (fd >= 0 && !(::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid() &&
					 lockFile(fd, LOCK_EX | LOCK_NB) && stillNamed(dirFd, name.c_str(), fd)))
	{
		::close(fd);
		return -1;
	}
	return fd;
}

void sweepTemporary(int dirFd, const std::string& folder, const std::string& name)
{
	const int fd = openDead(dirFd, name);
	if (fd < 0)
		return;
	Descriptor file(fd);
	const Mark mark = temporaryMark(fd, name);
	if (mark == Mark::Ours)
		::unlinkat(dirFd, name.c_str(), 0);
	else if (mark == Mark::Unknowable)
		logWarning("'" + printablePath(folder + "/" + name) +
				   "' may be what an interrupted save left; it is left as it is: its file system keeps no "
				   "mark that tells a save's files from others");
}

/// A dead save's copy `name` in the folder: settled with its file where that
/// file carries the mark naming it, removed where it is done or its file
/// holds all of its old content, and otherwise left, named in a warning.
void sweepCopy(int dirFd, const std::string& folder, const std::string& name)
{
	std::optional<std::string> markedFile;
	{
		const int fd = openDead(dirFd, name);
		if (fd < 0)
			return;
		Descriptor copy(fd);
		KeptCopy kept;
		const RecordState state = readRecord(fd, kept);
		if (state == RecordState::None || !isOwnCopy(fd))
			return;
		const std::string copyPath = folder + "/" + name;
		if (state == RecordState::Damaged)
		{
			logWarning("'" + printablePath(copyPath) +
					   "' may hold what an interrupted save kept of a file; it is left as it is: its record is damaged");
			return;
		}
		const std::string targetPath = folder + "/" + kept.name;
		if (state == RecordState::Done)
		{
			retire(dirFd, name, fd, copyPath, targetPath, -1);
			return;
		}
		const int targetFd = ::openat(dirFd, kept.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
		if (targetFd < 0)
		{
			keptWithWarning(copyPath, kept, targetPath, "the file is gone");
			return;
		}
		Descriptor target(targetFd);
		if (rewriteMarkOf(targetFd) == name)
			markedFile = targetPath;    // settled below, as a save of it would
		else if (isRegularFile(targetFd) && contentOf(targetFd, fd, kept) == Content::Old)
			retire(dirFd, name, fd, copyPath, targetPath, -1);    // the file holds that content itself
		else
			keptWithWarning(copyPath, kept, targetPath, "the file there now cannot be shown to be the one it was taken from");
	}
	if (!markedFile)
		return;
	struct stat info{};
	if (::stat(markedFile->c_str(), &info) != 0)
		return;
	// a file this process uses now is settled by its next save
	const FileUseLocks::FileUse use = FileUseLocks::FileUse::tryWriting(info.st_dev, info.st_ino);
	if (use)
		settleRewriteOf(*markedFile);
}

/// Removes the temporary files of dead saves in `folder` and settles the
/// copies of dead in-place rewrites. Best effort: what cannot be read, locked,
/// told for the library's or removed stays, and nothing here fails the save
/// that called it.
void sweepFolder(const std::string& folder)
{
	std::vector<std::string> temporaries, copies;
	int dirFd = -1;
	{
		// closed however the listing ends
		const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
		if (!dir)
			return;
		try
		{
			while (const dirent* entry = ::readdir(dir.get()))
			{
				const std::string name = entry->d_name;
				if (String::startsWith(name, kKeepPrefix))
					copies.push_back(name);
				else if (isTemporaryName(name))
					temporaries.push_back(name);
			}
			dirFd = ::fcntl(::dirfd(dir.get()), F_DUPFD_CLOEXEC, 0);
		}
		catch (const std::exception&)
		{
			return;
		}
	}
	if (dirFd < 0)
		return;
	const Descriptor folderFd(dirFd);
	for (const std::string& name : temporaries)
	{
		try
		{
			sweepTemporary(dirFd, folder, name);
		}
		catch (const std::exception&)
		{
		}
	}
	for (const std::string& name : copies)
	{
		try
		{
			sweepCopy(dirFd, folder, name);
		}
		catch (const std::exception&)
		{
		}
	}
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
	// a child forked while another thread held this gets it whole and free
	struct Swept
	{
		std::mutex mutex;
		pid_t sweeper = 0;
		std::set<std::pair<dev_t, ino_t>> folders;
	};
	Swept& swept = AfterFork::keptWhole<Swept>();
	const std::lock_guard<std::mutex> lock(swept.mutex);
	if (swept.sweeper != ::getpid())    // a forked child is a process of its own
	{
		swept.folders.clear();
		swept.sweeper = ::getpid();
	}
	return swept.folders.insert({info.st_dev, info.st_ino}).second;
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

std::string copyName()
{
	return kKeepPrefix + randomLetters();
}

void appendRecord(int copy, int source, const std::string& fileName, uint64_t oldSize, uint64_t newSize,
				  const ContentReader& readNew)
{
	struct stat info{};
	if (::fstat(source, &info) != 0)
		systemError();
	KeptCopy kept;
	KeptRecord& record = kept.record;
	record.device = info.st_dev;
	record.inode = info.st_ino;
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

MarkResult markRewrite(int target, const std::string& copyName)
{
	if (::fsetxattr(target, kRewriteMark, copyName.data(), copyName.size(), XATTR_CREATE) != 0)
	{
		if (errno == EEXIST)
			return MarkResult::Taken;
		if (errno == ENOTSUP)
			return MarkResult::Unmarkable;
		systemError();
	}
	// on the disk before any byte of the file changes
	if (::fsync(target) != 0)
		systemError();
	return MarkResult::Marked;
}

void unmarkRewrite(int target)
{
	::fremovexattr(target, kRewriteMark);
}

bool retireCopy(const std::string& copyPath, int copy, const std::string& targetPath, int markedTarget)
{
	return retire(AT_FDCWD, copyPath, copy, copyPath, targetPath, markedTarget);
}

void sweepOnce(const std::string& folder)
{
	if (firstSweepOf(folder))
		sweepFolder(folder);
}

void settleRewriteOf(const std::string& targetPath)
{
	const FolderEntry entry(targetPath);
	const int fd = ::openat(entry.dir.get(), entry.name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
	if (fd < 0)
		return;    // where the file cannot be written, the save says why
	Descriptor target(fd);
	MarkedRewrite marked = inspectMark(entry.dir.get(), entry.name, fd);
	if (marked.found != MarkedRewrite::Found::Unmarked)
		settleMarked(marked, entry.dir.get(), entry.pathOf(marked.copyName), targetPath, fd);
}

void refuseHalfWritten(const std::string& targetPath)
{
	const FolderEntry entry(targetPath);
	const int fd = ::openat(entry.dir.get(), entry.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
	if (fd < 0)
		return;    // the load says why it cannot read the file
	Descriptor target(fd);
	const MarkedRewrite marked = inspectMark(entry.dir.get(), entry.name, fd);
	const std::string reason = halfWrittenReason(marked, printablePath(entry.pathOf(marked.copyName)), fd);
	if (!reason.empty())
		throw std::runtime_error(reason);
}

}    // namespace SaveRecovery
}    // namespace Filesystem
}    // namespace Kestrava
