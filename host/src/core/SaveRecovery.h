#pragma once
// Recovery from killed saves (see SafeSave.h): the hidden files a save makes
// beside its target, how they are told from the user's files, and how what a
// dead save left is removed or put back. The save path (SafeSave.cpp) asks
// for names and marks, for the record and the removal of its kept copy, and,
// before it writes, for what dead saves left; a load asks only for the last
// (recoverCopyOf, through recoverInterruptedSave).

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

/// The name of the copy of the file with inode number `inode`, beside it.
std::string keptCopyName(ino_t inode);
/// Reads `size` bytes at `offset` of the new content into `buffer`.
using ContentReader = std::function<void(uint64_t offset, char* buffer, size_t size)>;
/// Appends to the copy `copy`, which holds the first `oldSize` bytes of the
/// file `source` (named `fileName`), the record of that file and of the new
/// content it is rewritten with (`newSize` bytes, read with `readNew`).
void appendRecord(int copy, int source, const std::string& fileName, uint64_t oldSize, uint64_t newSize,
				  const ContentReader& readNew);
/// Frees `name`, the name the copy of a rewrite in place needs in `folder`:
/// waits for the save that holds the file there to end, then puts back (where
/// it still fits its file) and removes a dead save's copy. Returns once the
/// name may be free; throws where it cannot be (a file that is no copy of
/// this user's, a copy that stays).
void freeCopyName(const std::string& folder, const std::string& name);
/// Removes the copy at `copyPath` (open as `copy`) once nothing needs it (its
/// rewrite of `targetPath` completed, failed and was undone, or never
/// began): it is marked done first, so a copy the folder does not let go of
/// is never put back. Returns whether it is gone; one that stays is named in
/// a warning.
bool retireCopy(const std::string& copyPath, int copy, const std::string& targetPath);

// -------------------------------------------------------- dead saves' files

/// Removes the temporary files of dead saves in `folder` and puts back the
/// copies of dead rewrites in place, the first time this process asks for
/// that folder: a save is dead only once its process is. Never fails.
void sweepOnce(const std::string& folder);
/// Puts back the copy that a dead rewrite in place of `targetPath` (inode
/// `inode`) left beside it, unless its save still runs. Never fails: what
/// cannot be put back stays for a later save or load.
void recoverCopyOf(const std::string& targetPath, ino_t inode);

}    // namespace SaveRecovery
}    // namespace Filesystem
}    // namespace Kestrava
