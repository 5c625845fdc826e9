// The safe-save path's own failure handling: what a failing writer leaves,
// what the writer is given, checked output, and targets no save may write.
// (Modes, links, permissions and full disks are tested through the module's
// writers in tests/test_safe_save.py.)

#include <kestrava/core/Exceptions.h>
#include <kestrava/core/SafeSave.h>

#include "core/FileUseLocks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <stdexcept>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace Kestrava;
namespace fs = std::filesystem;

namespace {

class SafeSave : public ::testing::Test
{
protected:
	void SetUp() override
	{
		char folder[] = "/tmp/kestrava-safe-save-XXXXXX";
		ASSERT_NE(::mkdtemp(folder), nullptr);
		m_folder = folder;
	}
	void TearDown() override { fs::remove_all(m_folder); }

	std::string path(const std::string& name) const { return m_folder + "/" + name; }
	std::vector<std::string> names() const
	{
		std::vector<std::string> out;
		for (const auto& entry : fs::directory_iterator(m_folder))
			out.push_back(entry.path().filename().string());
		std::sort(out.begin(), out.end());
		return out;
	}
	static std::string content(const std::string& file)
	{
		std::ifstream in(file, std::ios::binary);
		return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
	}
	/// The message of the IOError `save` throws.
	static std::string failure(const std::function<void()>& save)
	{
		try
		{
			save();
		}
		catch (const PySDKDevTools::IOError& e)
		{
			return e.what();
		}
		return "no IOError";
	}

	std::string m_folder;
};

TEST_F(SafeSave, AFailingWriterLeavesTheTargetAndNothingElse)
{
	const std::string target = path("image.png");
	Filesystem::safeSaveBytes(target, std::string("old"));
	const std::vector<std::pair<Filesystem::FileWriter, std::string>> writers = {
		{[](const std::string&) { return false; }, "the writer failed"},
		{[](const std::string&) -> bool { throw std::runtime_error("the codec broke"); }, "the codec broke"},
		{[](const std::string& temporary) -> bool {
			 std::ofstream(temporary) << "half of it";
			 throw std::runtime_error("stopped halfway");
		 },
		 "stopped halfway"},
	};
	for (const auto& [writer, reason] : writers)
	{
		EXPECT_EQ(failure([&] { Filesystem::safeSave(target, writer); }), "Cannot write '" + target + "': " + reason);
		EXPECT_EQ(content(target), "old");
		EXPECT_EQ(names(), std::vector<std::string>{"image.png"});
	}
}

TEST_F(SafeSave, TheNewContentHasNoNameInTheFolderUntilItIsComplete)
{
	const std::string target = path(std::string(250, 'n') + ".tiff");
	Filesystem::safeSaveBytes(target, std::string("old"));
	std::vector<std::string> whileWriting;
	Filesystem::safeSave(target, [&](const std::string& temporary) {
		std::ofstream(temporary) << "new";
		whileWriting = names();
		return true;
	});
	EXPECT_EQ(whileWriting, std::vector<std::string>{fs::path(target).filename().string()});
	EXPECT_EQ(content(target), "new");
	EXPECT_EQ(names().size(), 1u);
}

TEST_F(SafeSave, ARunningSaveHoldsTheLockOnItsTemporaryFile)
{
	// what other saves in the folder test before they take a temporary file for a dead save's
	int lockResult = 0;
	int lockError = 0;
	Filesystem::safeSave(path("cloud.ply"), [&](const std::string& temporary) {
		std::ofstream(temporary) << "new";
		const int other = ::open(temporary.c_str(), O_RDONLY);
		lockResult = ::flock(other, LOCK_EX | LOCK_NB);
		lockError = errno;
		::close(other);
		return true;
	});
	EXPECT_EQ(lockResult, -1);
	EXPECT_EQ(lockError, EWOULDBLOCK);
	EXPECT_EQ(content(path("cloud.ply")), "new");
}

TEST_F(SafeSave, FilesNamedLikeASavesHiddenFilesAreLeftAlone)
{
	// what a save names its temporary files and its copies of old content by,
	// but written by the user; (killed saves' own files: tests/test_safe_save.py)
	const std::string rewritten = path("cloud.ply");
	const std::string loaded = path("marker.xml");
	std::vector<std::string> userFiles = {".kst-Ab3dE9.ply", ".kst-backup.txt", ".kst-abc123", ".kst-keep-123"};
	for (const std::string& file : {rewritten, loaded})
	{
		std::ofstream(file) << "the file's content";
		struct stat info{};
		ASSERT_EQ(::stat(file.c_str(), &info), 0);
		userFiles.push_back(".kst-keep-" + std::to_string(info.st_ino));
	}
	for (const std::string& name : userFiles)
		std::ofstream(path(name)) << "the user's " << name;
	// a second hard link makes a save of cloud.ply write in place
	fs::create_hard_link(rewritten, path("link.ply"));

	{
		const Filesystem::LoadGuard reading(loaded);
	}
	Filesystem::safeSaveBytes(path("other.svg"), std::string("<svg/>"));
	Filesystem::safeSaveBytes(loaded, std::string("new marker"));
	// the rewrite in place keeps its copy under a name no file has: a user's
	// file named as an earlier form of that name neither stops nor joins it
	Filesystem::safeSaveBytes(rewritten, std::string("new cloud"));

	EXPECT_EQ(content(rewritten), "new cloud");
	EXPECT_EQ(content(path("link.ply")), "new cloud");
	EXPECT_EQ(content(loaded), "new marker");
	for (const std::string& name : userFiles)
		EXPECT_EQ(content(path(name)), "the user's " + name);
	std::vector<std::string> expected = userFiles;
	expected.insert(expected.end(), {"cloud.ply", "link.ply", "marker.xml", "other.svg"});
	std::sort(expected.begin(), expected.end());
	EXPECT_EQ(names(), expected);
}

TEST_F(SafeSave, ARewriteInPlaceLeavesNoCopyBehind)
{
	// a second hard link makes the save write in place
	const std::string target = path("cloud.ply");
	Filesystem::safeSaveBytes(target, std::string(1000, 'o'));
	fs::create_hard_link(target, path("link.ply"));
	Filesystem::safeSaveBytes(target, std::string(2000, 'n'));
	EXPECT_EQ(content(path("link.ply")), std::string(2000, 'n'));
	EXPECT_EQ(names(), (std::vector<std::string>{"cloud.ply", "link.ply"}));
}

TEST_F(SafeSave, TargetsThatAreNoRegularFileAreRefusedUntouched)
{
	const std::string folder = path("folder.xml");
	fs::create_directory(folder);
	const std::string fifo = path("pipe.xml");
	ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
	const std::string loop = path("loop.xml");
	fs::create_symlink("loop.xml", loop);
	EXPECT_EQ(failure([&] { Filesystem::safeSaveBytes(folder, "x"); }), "Cannot write '" + folder + "': Is a directory");
	EXPECT_EQ(failure([&] { Filesystem::safeSaveBytes(fifo, "x"); }), "Cannot write '" + fifo + "': not a regular file");
	EXPECT_EQ(failure([&] { Filesystem::safeSaveBytes(loop, "x"); }),
			  "Cannot write '" + loop + "': Too many levels of symbolic links");
	EXPECT_EQ(failure([&] { Filesystem::safeSaveBytes(path("a") + std::string(1, '\0') + "b", "x"); }),
			  "Cannot write '" + path("a") + "\\0b': the path contains a null character");
	EXPECT_EQ(names(), (std::vector<std::string>{"folder.xml", "loop.xml", "pipe.xml"}));
	EXPECT_TRUE(fs::is_directory(folder) && fs::is_fifo(fifo) && fs::is_symlink(loop));
}

TEST_F(SafeSave, FileOutputReportsEveryFailedWrite)
{
	// a device that takes no byte: the buffered write fails once it is written
	Filesystem::FileOutput full("/dev/full");
	EXPECT_THROW(
		{
			for (int i = 0; i < 1000; ++i)
				full.write(std::string(1000, 'x'));
			full.close();
		},
		std::runtime_error);

	// through safeSave: the reason is the system's
	const std::string target = path("cloud.ply");
	EXPECT_EQ(failure([&] {
				  Filesystem::safeSave(target, [](const std::string&) {
					  Filesystem::FileOutput out("/dev/full");
					  out.write("ply\n");
					  out.close();
					  return true;
				  });
			  }),
			  "Cannot write '" + target + "': No space left on device");
	EXPECT_TRUE(names().empty());
}

}    // namespace

namespace {

using FileUse = Filesystem::FileUseLocks::FileUse;

TEST(FileUseLocks, AFileReadIsNotWrittenUntilEveryReadEnds)
{
	// a save rewriting a file in place takes it for writing; loads, for reading
	std::optional<FileUse> first(std::in_place, 7, 11, FileUse::Kind::Reading);
	std::optional<FileUse> second(std::in_place, 7, 11, FileUse::Kind::Reading);
	EXPECT_FALSE(FileUse::tryWriting(7, 11));
	EXPECT_TRUE(FileUse::tryWriting(7, 12));    // another file
	first.reset();
	EXPECT_FALSE(FileUse::tryWriting(7, 11));
	second.reset();
	const FileUse writing = FileUse::tryWriting(7, 11);
	ASSERT_TRUE(writing);
	EXPECT_FALSE(FileUse::tryWriting(7, 11));
}

TEST(FileUseLocks, AForkedChildStartsWithNoFileInUse)
{
	// the parent's use never ends in the child, whose loads would wait for good
	const FileUse writing(7, 13, FileUse::Kind::Writing);
	const pid_t child = ::fork();
	ASSERT_GE(child, 0);
	if (child == 0)
	{
		::alarm(60);    // a child that hangs is killed, and fails the test
		const FileUse reading(7, 13, FileUse::Kind::Reading);
		::_exit(FileUse::tryWriting(7, 14) ? 0 : 1);
	}
	int status = 0;
	ASSERT_EQ(::waitpid(child, &status, 0), child);
	EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}    // namespace
