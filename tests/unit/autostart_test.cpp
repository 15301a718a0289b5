#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "core/access_password.h"
#include "core/access_status.h"
#include "core/autostart.h"
#include "platform/autostart_store.h"
#include "platform/executable_path.h"
#include "platform/linux/xdg/desktop_entry.h"
#include "support/scoped_user_dirs.h"

namespace varnolt {
namespace {

using testing::read_file;
using testing::ScopedUserDirs;
using testing::write_file;

std::filesystem::path entry_of(const ScopedUserDirs& dirs) {
  return dirs.config_home() / "autostart" / "varnolt.desktop";
}

TEST(Autostart, EnableTwiceThenDisableWithAndWithoutEntry) {
  ScopedUserDirs dirs;
  EXPECT_EQ(read_access_status(), (AccessStatus{false, false}));

  ASSERT_TRUE(write_autostart_entry(true).ok());
  ASSERT_TRUE(write_autostart_entry(true).ok());
  EXPECT_EQ(read_access_status(), (AccessStatus{false, true}));
  EXPECT_EQ(read_file(entry_of(dirs)),
            "[Desktop Entry]\nType=Application\nName=Varnolt\nExec=\"" + executable_path() + "\"\n");

  ASSERT_TRUE(write_autostart_entry(false).ok());
  EXPECT_FALSE(std::filesystem::exists(entry_of(dirs)));
  ASSERT_TRUE(write_autostart_entry(false).ok());
  EXPECT_EQ(read_access_status(), (AccessStatus{false, false}));
}

TEST(Autostart, AnEntryOfThatNameWrittenBySomeoneElseCounts) {
  ScopedUserDirs dirs;
  write_file(entry_of(dirs), "not even a desktop entry");
  EXPECT_TRUE(read_access_status().autostart);
  ASSERT_TRUE(store_access_password("abcd").ok());
  EXPECT_EQ(to_json(read_access_status()).dump(), R"({"hasPassword":true,"autostart":true})");
}

TEST(Autostart, UnknownExecutableFailsBothWaysAndChangesNothing) {
  ScopedUserDirs dirs;
  write_file(entry_of(dirs), "kept");
  for (bool enabled : {true, false}) {
    Result<void> r = write_autostart_entry(enabled, "");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "não foi possível localizar o executável");
    EXPECT_EQ(read_file(entry_of(dirs)), "kept");
  }
}

TEST(Autostart, UnwritableFolderFailsToEnableAndStillDisables) {
  ScopedUserDirs dirs;
  write_file(dirs.config_home() / "autostart", "a file where the folder should be");
  Result<void> r = write_autostart_entry(true);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "falha ao gravar inicialização no Windows");
  EXPECT_TRUE(write_autostart_entry(false).ok());
  EXPECT_FALSE(read_access_status().autostart);

  // The entry's name taken by a folder: the rename over it fails, the folder stays.
  ScopedUserDirs other;
  std::filesystem::create_directories(entry_of(other) / "x");
  r = write_autostart_entry(true);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "falha ao gravar inicialização no Windows");
  EXPECT_TRUE(std::filesystem::is_directory(entry_of(other) / "x"));
}

TEST(DesktopExec, QuotesAndEscapesByTheDesktopEntryRules) {
  const struct {
    std::string path;
    std::string exec;
  } cases[] = {
      {"/usr/bin/varnolt", R"("/usr/bin/varnolt")"},
      {"/opt/Var nolt/bin/varnolt", R"("/opt/Var nolt/bin/varnolt")"},
      {R"(/a"b)", R"("/a\\"b")"},
      {"/a$HOME`id`", R"("/a\\$HOME\\`id\\`")"},
      {R"(/a\b)", R"("/a\\\\b")"},
      {"/100%u", R"("/100%%u")"},
      {"/a\nb\tc\rd;e'f", R"("/a\nb\tc\rd;e'f")"},
  };
  for (const auto& c : cases) EXPECT_EQ(desktop_exec_value(c.path), c.exec) << c.path;
}

// Runs `gio launch` on the entry: the system's own desktop launcher parses Exec.
TEST(DesktopExec, LauncherStartsExactlyThatPath) {
  if (system("command -v gio >/dev/null 2>&1") != 0) GTEST_SKIP() << "gio not installed";
  ScopedUserDirs dirs;
  // GLib checks that Exec's program exists before it expands "%%", so "%" stays out of this path.
  const auto folder = dirs.root() / "Var nolt \"x\" $HOME `id` \\n ;'&|";
  const auto program = folder / "var nolt";
  const auto marker = dirs.root() / "marker";
  write_file(program, "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$#\" > \"$VARNOLT_TEST_MARKER\"\n");
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  ASSERT_TRUE(write_autostart_entry(true, program.string()).ok());

  dirs.set_env("VARNOLT_TEST_MARKER", marker.string());
  const pid_t pid = fork();
  if (pid == 0) {
    execlp("gio", "gio", "launch", entry_of(dirs).c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "gio launch failed";
  for (int i = 0; i < 400 && std::ranges::count(read_file(marker), '\n') < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  EXPECT_EQ(read_file(marker), program.string() + "\n0\n");
}

}  // namespace
}  // namespace varnolt
