#pragma once
// Recovery from killed saves (see SafeSave.h): the hidden files a save makes
// beside its target, how they are told from the user's files, the mark a file
// carries while it is rewritten in place, and what is done with what a dead
// save left. The save path (SafeSave.cpp) asks for names and marks, for the
// record and the removal of its kept copy, and, before it writes, for what
// dead saves left; a load only asks whether its file is whole
// (refuseHalfWritten), and writes nothing.

#include <cstdint>
#include <functional>
#include <string>
#include <sys/types.h>

namespace Kestrava {
namespace Filesystem {
namespace SaveRecovery {

// ------------------------------------------------ a save's temporary file

/// A new random name for a save's temporary file (".kst-XXXXXX" and
/// `suffix`, which is empty or begins with a dot).
std::string temporaryName(const std::string& suffix);
/// Marks the temporary file `fd` as a save's before it is named `name`. On a
/// file system without extended attributes it stays unmarked: a dead save's
/// file there is then left, with a warning.
void markTemporary(int fd, const std::string& name);
/// Takes the mark off a temporary file renamed over its target.
void unmarkTemporary(int fd);

// ------------------------------------------- the copy of a rewrite in place

/// A new random name for the copy of a file's old content (".kst-keep-XXXXXX"):
/// it is made with that name only where no file has it, so no file of
/// another user's can take the place of a save's copy.
std::string copyName();
/// Reads `size` bytes at `offset` of the new content into `buffer`.
using ContentReader = std::function<void(uint64_t offset, char* buffer, size_t size)>;
/// Appends to the copy `copy`, which holds the first `oldSize` bytes of the
/// file `source` (named `fileName`), the record of that file and of the new
/// content it is rewritten with (`newSize` bytes, read with `readNew`).
void appendRecord(int copy, int source, const std::string& fileName, uint64_t oldSize, uint64_t newSize,
				  const ContentReader& readNew);

enum class MarkResult
{
	Marked,
	Taken,         // another save's mark is on the file
	Unmarkable,    // the file system keeps no user extended attributes
};
/// Marks the open file `target`, on the disk, as rewritten in place with its
/// old content kept as `copyName` beside it ("" when no copy could be kept).
/// The mark lives and dies with the file itself, so it tells the file the
/// copy was taken from from any later file given the same inode number.
MarkResult markRewrite(int target, const std::string& copyName);
/// Removes the mark of a rewrite in place from `target`.
void unmarkRewrite(int target);
/// Removes the copy at `copyPath` (open as `copy`) once nothing needs it (its
/// rewrite of `targetPath` completed, failed and was undone, or never
/// began): it is marked done first, so a copy the folder does not let go of
/// is never put back, then the mark comes off `markedTarget` (unless it is
/// -1). Returns whether the copy is gone; one that stays is named in a
/// warning.
bool retireCopy(const std::string& copyPath, int copy, const std::string& targetPath, int markedTarget);

// -------------------------------------------------------- dead saves' files

/// Removes the temporary files of dead saves in `folder`, and settles the
/// copies of dead rewrites in place (see settleRewriteOf), the first time
/// this process asks for that folder: a save is dead only once its process
/// is. A copy whose file cannot be shown to be the one it was taken from
/// stays, named in a warning. Never fails.
void sweepOnce(const std::string& folder);
/// Before a save of `targetPath`, which the caller holds for writing in this
/// process: waits (for a bounded time; a signal ends the wait) for a save of
/// it in another process of the user's, then settles what a dead rewrite in
/// place of it left. Only where the file carries the mark of that rewrite,
/// naming a copy of the user's own whose record names this file, the old
/// content goes back (while every block of the file is still the old or the
/// new content's) or the copy goes (where the file holds all of the new
/// content); otherwise the copy stays, named in a warning. The mark comes off
/// in any case: the save writes all of the file. Throws only where the wait
/// ended without the other save.
void settleRewriteOf(const std::string& targetPath);
/// Before a load of `targetPath`, which the caller holds for reading in this
/// process: throws std::runtime_error with the reason (naming the copy of its
/// previous content) where a rewrite in place was interrupted and left the
/// file neither all old nor all new content, or where that cannot be told.
/// Writes nothing.
void refuseHalfWritten(const std::string& targetPath);

}    // namespace SaveRecovery
}    // namespace Filesystem
}    // namespace Kestrava
