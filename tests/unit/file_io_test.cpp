#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/file_io.h"
#include "support/scoped_user_dirs.h"

namespace varnolt {
namespace {

using testing::read_file;
using testing::ScopedUserDirs;
using testing::write_file;

// The system's calls, each also written to a log by the path it concerns ("fsync <path>" for
// the path that the descriptor was opened on).
class RecordingCalls : public FileCalls {
 public:
  std::vector<std::string> log;
  // Runs before each rename, when set.
  std::function<void()> on_rename;
  // Syncs of what open() opened (the folders) fail with EIO.
  bool folder_sync_fails = false;

  int open(const char* path, int flags, mode_t mode) override {
    const int fd = FileCalls::open(path, flags, mode);
    if (fd >= 0) opened_[fd] = {path, true};
    return fd;
  }
  int mkostemp(char* name, int flags) override {
    const int fd = FileCalls::mkostemp(name, flags);
    if (fd >= 0) opened_[fd] = {name, false};
    return fd;
  }
  int fsync(int fd) override {
    log.push_back("fsync " + opened_[fd].path);
    if (folder_sync_fails && opened_[fd].by_open) {
      errno = EIO;
      return -1;
    }
    return FileCalls::fsync(fd);
  }
  int close(int fd) override {
    opened_.erase(fd);
    return FileCalls::close(fd);
  }
  int rename(const char* from, const char* to) override {
    if (on_rename) on_rename();
    log.push_back(std::string("rename ") + from + " " + to);
    return FileCalls::rename(from, to);
  }
  int link(const char* from, const char* to) override {
    log.push_back(std::string("link ") + from + " " + to);
    return FileCalls::link(from, to);
  }
  int unlink(const char* path) override {
    log.push_back(std::string("unlink ") + path);
    return FileCalls::unlink(path);
  }

  std::vector<std::string>::const_iterator first(std::string_view prefix) const {
    return std::find_if(log.begin(), log.end(), [&](const std::string& line) { return line.starts_with(prefix); });
  }
  // Whether the log holds first, and later then.
  bool in_order(const std::string& first, const std::string& then) const {
    auto at = std::find(log.begin(), log.end(), first);
    return at != log.end() && std::find(at + 1, log.end(), then) != log.end();
  }

 private:
  struct Opened {
    std::string path;
    bool by_open = false;
  };
  std::map<int, Opened> opened_;
};

std::string joined(const std::vector<std::string>& log) {
  std::string text;
  for (const auto& line : log) text += line + "\n";
  return text;
}

// A rename or a removal lives in the folder's entries: only a sync of the folder after it
// makes it survive a power cut (a removed password that leaked must not come back).
TEST(FileWrites, FolderIsSyncedAfterRenameLinkAndUnlink) {
  ScopedUserDirs dirs;
  const auto folder = dirs.root() / "f";
  std::filesystem::create_directories(folder);
  const std::string file = (folder / "access.json").string();
  const std::string sync_folder = "fsync " + folder.string();

  RecordingCalls replaced;
  ASSERT_FALSE(replace_file(file, "new", replaced));
  ASSERT_EQ(read_file(file), "new");
  const auto rename = replaced.first("rename ");
  ASSERT_NE(rename, replaced.log.end()) << joined(replaced.log);
  EXPECT_TRUE(rename->ends_with(" " + file)) << *rename;
  EXPECT_TRUE(replaced.in_order(*rename, sync_folder)) << joined(replaced.log);

  RecordingCalls removed;
  ASSERT_FALSE(remove_file(file, removed));
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_TRUE(removed.in_order("unlink " + file, sync_folder)) << joined(removed.log);

  RecordingCalls created;
  ASSERT_FALSE(create_file_exclusively(file, "key", created));
  EXPECT_EQ(read_file(file), "key");
  const auto link = created.first("link ");
  ASSERT_NE(link, created.log.end()) << joined(created.log);
  EXPECT_TRUE(created.in_order(*link, sync_folder)) << joined(created.log);

  // A folder that cannot be synced is reported: the change may not survive a power cut.
  RecordingCalls failing;
  failing.folder_sync_fails = true;
  EXPECT_EQ(replace_file(file, "newer", failing), std::error_code(EIO, std::system_category()));
  EXPECT_EQ(remove_file(file, failing), std::error_code(EIO, std::system_category()));
}

// What a write killed between creating its temporary file and renaming it leaves behind.
std::filesystem::path killed_write(const std::filesystem::path& path) {
  const pid_t pid = fork();
  if (pid == 0) {
    RecordingCalls dying;
    dying.on_rename = [] { _exit(0); };
    (void)replace_file(path, "never renamed", dying);
    _exit(1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the write was not killed at its rename";
  for (const auto& entry : std::filesystem::directory_iterator(path.parent_path())) {
    if (entry.path().filename().string().starts_with("." + path.filename().string() + ".")) return entry.path();
  }
  return {};
}

TEST(FileWrites, NextWriteRemovesTheTemporaryFilesOfKilledWrites) {
  ScopedUserDirs dirs;
  const auto folder = dirs.root() / "f";
  const auto path = folder / "device.token";
  write_file(path, "old");
  const auto left = killed_write(path);
  ASSERT_FALSE(left.empty()) << "a killed write leaves its temporary file";
  EXPECT_EQ(read_file(path), "old");

  // Besides, temporary names as an earlier run left them, and names that are not ours.
  const struct {
    const char* name;
    bool removed;
  } files[] = {
      {".device.token.a1B2c3", true},   {".device.token.ZZZZZZ", true},  {".device.token.bak", false},
      {".device.token.a1B2c3d", false}, {".device.token.a1-2c3", false}, {"device.token.a1B2c3", false},
      {".access.json.a1B2c3", false},   {".device.tokenXa1B2c3", false},
  };
  for (const auto& f : files) write_file(folder / f.name, "x");

  ASSERT_FALSE(replace_file(path, "new"));
  EXPECT_EQ(read_file(path), "new");
  EXPECT_FALSE(std::filesystem::exists(left)) << left;
  for (const auto& f : files) EXPECT_EQ(std::filesystem::exists(folder / f.name), !f.removed) << f.name;
}

}  // namespace
}  // namespace varnolt
