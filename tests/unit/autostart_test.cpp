/*
 * Tests the Linux autostart entry. write_autostart_entry creates or removes a desktop entry under
 * the temporary config home that ScopedUserDirs sets up, and read_access_status reports autostart
 * as on only when that entry could start a program. The cases cover repeated enabling and
 * disabling, entries written by others, the running executable's path after an upgrade replaced
 * it, paths an entry cannot carry, and unwritable folders. They also cover the quoting of Exec,
 * checked by desktop_exec_program and by the system's gio launcher. Each test makes its own
 * ScopedUserDirs, so files written in one test never reach another.
 */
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
#include "platform/linux/running_executable.h"
#include "platform/linux/xdg/desktop_entry.h"
#include "support/scoped_user_dirs.h"

namespace varnolt {
namespace {

using testing::read_file;
using testing::ScopedUserDirs;
using testing::write_file;

// The entry's location under the scoped config home; tests read it to check what was written and
// write it to plant entries of their own.
std::filesystem::path entry_of(const ScopedUserDirs& dirs) {
  return dirs.config_home() / "autostart" / "varnolt.desktop";
}

TEST(Autostart, EnableTwiceThenDisableWithAndWithoutEntry) {
  ScopedUserDirs dirs;
  // AccessStatus compares as {has password, autostart}; a fresh config home has neither.
  EXPECT_EQ(read_access_status(), (AccessStatus{false, false}));

  // Enabling twice must succeed both times and leave a single entry with the same content.
  ASSERT_TRUE(write_autostart_entry(true).ok());
  ASSERT_TRUE(write_autostart_entry(true).ok());
  EXPECT_EQ(read_access_status(), (AccessStatus{false, true}));
  // Exec carries the executable path in double quotes, so a path with spaces stays one argument.
  EXPECT_EQ(read_file(entry_of(dirs)),
            "[Desktop Entry]\nType=Application\nName=Varnolt\nExec=\"" + executable_path() + "\"\n");

  ASSERT_TRUE(write_autostart_entry(false).ok());
  EXPECT_FALSE(std::filesystem::exists(entry_of(dirs)));
  // Disabling with no entry present still succeeds.
  ASSERT_TRUE(write_autostart_entry(false).ok());
  EXPECT_EQ(read_access_status(), (AccessStatus{false, false}));
}

// Only an entry that would start something counts as on, whoever wrote it.
TEST(Autostart, StatusIsOnOnlyForAnEntryThatCanStart) {
  ScopedUserDirs dirs;
  // The space in the name makes the program's Exec value need quoting.
  const auto program = dirs.root() / "bin" / "var nolt";
  write_file(program, "#!/bin/sh\n");
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  const auto not_executable = dirs.root() / "bin" / "plain";
  write_file(not_executable, "data");
  // A real executable whose name holds "%", which desktop_exec_value escapes as "%%".
  const auto with_percent = dirs.root() / "bin" / "100%u";
  write_file(with_percent, "#!/bin/sh\n");
  std::filesystem::permissions(with_percent, std::filesystem::perms::owner_all);
  const std::string head = "[Desktop Entry]\nType=Application\nName=Other\n";
  const struct {
    const char* name;
    std::string entry;
    bool on;
  } cases[] = {
      {"ours", head + "Exec=" + desktop_exec_value(program.string()) + "\n", true},
      {"foreign_absolute_with_arguments", head + "Exec=/bin/sh -c true\n", true},
      {"foreign_found_in_path", head + "Exec = sh -c true\n", true},
      {"not_a_desktop_entry", "not even a desktop entry", false},
      {"no_exec", head, false},
      {"program_gone_after_upgrade", head + "Exec=\"" + program.string() + " (deleted)\"\n", false},
      {"program_missing", head + "Exec=/nonexistent/varnolt\n", false},
      {"program_not_executable", head + "Exec=" + not_executable.string() + "\n", false},
      {"bare_name_not_in_path", head + "Exec=varnolt-not-installed-anywhere\n", false},
      {"unclosed_quote", head + "Exec=\"/bin/sh\n", false},
      {"hidden", head + "Exec=/bin/sh\nHidden=true\n", false},
      {"exec_in_other_group", "[Desktop Entry]\nName=x\n[Desktop Action a]\nExec=/bin/sh\n", false},
      // The session's launcher looks for "100%%u" and refuses any entry that is not UTF-8.
      {"program_named_with_percent", head + "Exec=" + desktop_exec_value(with_percent.string()) + "\n", false},
      {"entry_not_utf8", head + "Comment=caf\xE9\nExec=/bin/sh\n", false},
  };
  // A foreign entry counts when its program exists and can run, whether given by absolute path or
  // found in PATH, with arguments and spaces around "=". It doesn't count when hidden,
  // unparseable, not UTF-8, with Exec outside the [Desktop Entry] group, or naming a missing,
  // non-executable or " (deleted)" path.
  for (const auto& c : cases) {
    write_file(entry_of(dirs), c.entry);
    EXPECT_EQ(read_access_status().autostart, c.on) << c.name;
  }
  // With a password stored and a runnable entry present, the JSON carries both fields under
  // camelCase names, password first.
  write_file(entry_of(dirs), head + "Exec=/bin/sh\n");
  ASSERT_TRUE(store_access_password("abcd").ok());
  EXPECT_EQ(to_json(read_access_status()).dump(), R"({"hasPassword":true,"autostart":true})");
}

// An upgrade replaces the running file: /proc/self/exe then names "<path> (deleted)".
TEST(Autostart, RunningExecutablePathAfterAnUpgrade) {
  ScopedUserDirs dirs;
  const auto folder = dirs.root() / "opt";
  // Makes an executable script and returns its stat, whose st_dev and st_ino are passed as the
  // running file's identity.
  const auto make_program = [](const std::filesystem::path& path) {
    write_file(path, "#!/bin/sh\n");
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    struct stat info {};
    stat(path.c_str(), &info);
    return info;
  };
  const struct stat running = make_program(folder / "varnolt");
  const struct stat odd_name = make_program(folder / "odd (deleted)");
  const struct stat other = make_program(folder / "other");
  write_file(folder / "plain", "data");
  const std::string base = folder.string();
  const struct {
    const char* name;
    std::string link;
    struct stat running;
    std::string path;
  } cases[] = {
      {"running_file_in_place", base + "/varnolt", running, base + "/varnolt"},
      {"name_that_really_ends_in_deleted", base + "/odd (deleted)", odd_name, base + "/odd (deleted)"},
      {"replaced_by_a_newer_binary", base + "/varnolt (deleted)", other, base + "/varnolt"},
      {"removed_without_replacement", base + "/gone (deleted)", other, ""},
      {"replaced_by_a_file_that_cannot_run", base + "/plain (deleted)", other, ""},
      {"unknown", "", running, ""},
  };
  // A link whose path names the file with the given device and inode is kept as is, even when its
  // name really ends in " (deleted)". Otherwise the suffix is stripped and the stripped path
  // returned only if it names a file that can run, and an empty link or no such file gives an
  // empty path.
  for (const auto& c : cases) {
    EXPECT_EQ(running_executable_path(c.link, c.running.st_dev, c.running.st_ino), c.path) << c.name;
  }

  // Enabling from an upgraded binary names the new file, and the status is on.
  ASSERT_TRUE(
      write_autostart_entry(true, running_executable_path(base + "/varnolt (deleted)", other.st_dev, other.st_ino))
          .ok());
  EXPECT_EQ(read_file(entry_of(dirs)),
            "[Desktop Entry]\nType=Application\nName=Varnolt\nExec=\"" + base + "/varnolt\"\n");
  EXPECT_TRUE(read_access_status().autostart);
  // The entry names the replacement file; once that file is removed the status reads off, because
  // status follows whether the named program can still start.
  std::filesystem::remove(folder / "varnolt");
  EXPECT_FALSE(read_access_status().autostart);
}

TEST(Autostart, UnknownExecutableFailsBothWaysAndChangesNothing) {
  ScopedUserDirs dirs;
  write_file(entry_of(dirs), "kept");
  // An empty executable path makes both enabling and disabling fail with the same text, leaving
  // the planted entry untouched.
  for (bool enabled : {true, false}) {
    Result<void> r = write_autostart_entry(enabled, "");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "não foi possível localizar o executável");
    EXPECT_EQ(read_file(entry_of(dirs)), "kept");
  }
}

// A path that an entry cannot carry so that the session starts it is refused when enabling,
// with nothing written, and an earlier entry stays as it was; disabling still works.
TEST(Autostart, PathsTheSessionCannotStartAreRefused) {
  const struct {
    const char* name;
    std::string file;
    const char* text;
  } cases[] = {
      {"percent", "var%nolt", "o caminho do executável contém %, que a sessão não aceita para iniciar com o sistema"},
      {"not_utf8", "varn\xF3lt",
       "o caminho do executável não está em UTF-8, que a sessão exige para iniciar com o sistema"},
  };
  // A fresh ScopedUserDirs per case, so one case's entry can't affect the next.
  for (const auto& c : cases) {
    ScopedUserDirs dirs;
    const std::string program = (dirs.root() / "bin" / c.file).string();
    write_file(program, "#!/bin/sh\n");
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    // Enabling with a path holding "%" or bytes that aren't UTF-8 fails before any entry is
    // written.
    Result<void> r = write_autostart_entry(true, program);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().text(), c.text);
    EXPECT_FALSE(std::filesystem::exists(entry_of(dirs))) << c.name;
    EXPECT_FALSE(read_access_status().autostart) << c.name;

    // A planted entry survives the refused enable, while disabling with the same path still
    // removes it.
    write_file(entry_of(dirs), "kept");
    EXPECT_FALSE(write_autostart_entry(true, program).ok()) << c.name;
    EXPECT_EQ(read_file(entry_of(dirs)), "kept") << c.name;
    EXPECT_TRUE(write_autostart_entry(false, program).ok()) << c.name;
    EXPECT_FALSE(std::filesystem::exists(entry_of(dirs))) << c.name;
  }
}

TEST(Autostart, UnwritableFolderFailsToEnableAndStillDisables) {
  ScopedUserDirs dirs;
  // A regular file where the autostart folder belongs makes enabling fail; disabling still
  // succeeds and the status reads off.
  write_file(dirs.config_home() / "autostart", "a file where the folder should be");
  Result<void> r = write_autostart_entry(true);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "falha ao gravar inicialização no Windows");
  EXPECT_TRUE(write_autostart_entry(false).ok());
  EXPECT_FALSE(read_access_status().autostart);

  // The entry's name taken by a folder: the rename over it fails, the folder stays.
  ScopedUserDirs other;
  // A folder with a child at the entry's path: the child lets the check below show the folder was
  // left whole.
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
  // Each path is quoted and escaped, then parsed back, and must round-trip exactly, also when
  // arguments and a field code follow. The characters '"', '$', '`' and '\' get a backslash that
  // the entry's string escaping doubles, and "%" becomes "%%". Newline, tab and carriage return
  // are written as \n, \t and \r, while ";" and the single quote pass unchanged.
  for (const auto& c : cases) {
    EXPECT_EQ(desktop_exec_value(c.path), c.exec) << c.path;
    EXPECT_EQ(desktop_exec_program(c.exec), c.path) << c.exec;
    EXPECT_EQ(desktop_exec_program(c.exec + " --flag %U"), c.path) << c.exec;
  }
}

// Runs `gio launch` on the entry: the system's own desktop launcher parses Exec.
TEST(DesktopExec, LauncherStartsExactlyThatPath) {
  // Skipped when the gio tool isn't on PATH.
  if (system("command -v gio >/dev/null 2>&1") != 0) GTEST_SKIP() << "gio not installed";
  ScopedUserDirs dirs;
  // GLib checks that Exec's program exists before it expands "%%", so "%" stays out of this path.
  const auto folder = dirs.root() / "Var nolt \"x\" $HOME `id` \\n ;'&|";
  const auto program = folder / "var nolt";
  const auto marker = dirs.root() / "marker";
  // The script writes $0 and its argument count, one per line, to the file named by
  // VARNOLT_TEST_MARKER, showing both which path ran and that no extra arguments came along.
  write_file(program, "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$#\" > \"$VARNOLT_TEST_MARKER\"\n");
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  ASSERT_TRUE(write_autostart_entry(true, program.string()).ok());

  // Set before fork so gio and the program it launches inherit it.
  dirs.set_env("VARNOLT_TEST_MARKER", marker.string());
  const pid_t pid = fork();
  // The child replaces itself with gio; _exit(127) only runs if exec fails, and it skips the exit
  // handlers and test teardown inherited from the parent.
  if (pid == 0) {
    execlp("gio", "gio", "launch", entry_of(dirs).c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "gio launch failed";
  // gio can return before the launched program writes, so the marker is polled every 25 ms for up
  // to 400 rounds (10 s) until it holds two lines.
  for (int i = 0; i < 400 && std::ranges::count(read_file(marker), '\n') < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  // Exactly the program's path with zero arguments: the launcher split nothing out of the quoted
  // path.
  EXPECT_EQ(read_file(marker), program.string() + "\n0\n");
}

}  // namespace
}  // namespace varnolt
