/*
 * Exercises the per-user file layer against temporary XDG and HOME folders set up by
 * ScopedUserDirs. It covers reading and saving the device token in protected form under a key in
 * the data home, reading server.url and access.json, and where the folders go and with which
 * modes. Files another user could have written, files past a 64 KiB bound, key files of the wrong
 * size or in unusable places, and failed writes must all read as absent values, with no crash.
 * Several tests change owners with chown or switch user ids, so they need the privileges for that.
 */
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/access_file.h"
#include "core/autostart.h"
#include "core/user_files.h"
#include "platform/data_protection.h"
#include "shell/web_engine_folders.h"
#include "support/file_size_limit.h"
#include "support/scoped_user_dirs.h"

namespace varnolt {
namespace {

using testing::FileSizeLimit;
using testing::read_file;
using testing::ScopedUserDirs;
using testing::write_file;

// Raw bytes to put in device.token and the token expected back; nullopt means no token.
struct TokenCase {
  const char* name;
  std::string bytes;
  std::optional<std::string> token;
};

class DeviceTokenFile : public ::testing::TestWithParam<TokenCase> {};

// Writes the bytes directly instead of calling save_device_token, so these cases check how plain
// or malformed files are read.
TEST_P(DeviceTokenFile, Reads) {
  ScopedUserDirs dirs;
  write_file(dirs.varnolt_folder() / "device.token", GetParam().bytes);
  EXPECT_EQ(read_device_token(), GetParam().token);
}

// Plain content is trimmed of surrounding white space, including the two-byte no-break space,
// while inner blanks are kept. A result that is empty or not valid UTF-8 is no token, and content
// that starts with the protected-form prefix but has no valid body after it is also no token.
INSTANTIATE_TEST_SUITE_P(PlainForms, DeviceTokenFile,
                         ::testing::Values(TokenCase{"plain", "tok-123", "tok-123"},
                                           TokenCase{"plain_with_line_break", "tok-123\r\n", "tok-123"},
                                           TokenCase{"plain_inner_blanks_kept", "\t a b  c \n", "a b  c"},
                                           TokenCase{"only_white_space", " \n\t\xC2\xA0", std::nullopt},
                                           TokenCase{"empty", "", std::nullopt},
                                           TokenCase{"not_utf8", "tok\xC3(", std::nullopt},
                                           TokenCase{"marker_with_garbage",
                                                     std::string("\xFFVNDP\x01", 6) + std::string(40, 'x'),
                                                     std::nullopt},
                                           TokenCase{"marker_only", std::string("\xFFVNDP\x01", 6), std::nullopt}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DeviceToken, SavedProtectedAndReadBack) {
  ScopedUserDirs dirs;
  struct {
    std::string saved;
    std::optional<std::string> read;
  } cases[] = {{"abc.DEF-123", "abc.DEF-123"}, {" inner blanks  kept\n", "inner blanks  kept"}, {"", std::nullopt}};
  // Each save must store the protected form and never the token's bytes in clear. Surrounding
  // blanks are dropped, and an empty token reads back as nothing.
  for (const auto& c : cases) {
    save_device_token(c.saved);
    const std::string stored = read_file(dirs.varnolt_folder() / "device.token");
    EXPECT_TRUE(is_protected_form(stored));
    if (!c.saved.empty()) {
      EXPECT_EQ(stored.find(c.saved), std::string::npos) << "token stored in clear";
    }
    EXPECT_EQ(read_device_token(), c.read) << c.saved;
  }
}

TEST(DeviceToken, KeyLivesOutsideTheVarnoltFolderWithOwnerOnlyAccess) {
  ScopedUserDirs dirs;
  save_device_token("secret-token");
  const auto key = dirs.data_home() / "varnolt-protection" / "user.key";
  struct stat info {};
  ASSERT_EQ(stat(key.c_str(), &info), 0);
  // The key is 32 bytes with mode 0600, inside a 0700 folder under the data home, and the varnolt
  // folder holds nothing but device.token.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(info.st_size, 32);
  ASSERT_EQ(stat(key.parent_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  for (const auto& entry : std::filesystem::directory_iterator(dirs.varnolt_folder())) {
    EXPECT_EQ(entry.path().filename(), "device.token");
  }
}

TEST(DeviceToken, ProtectedUnderAnotherKeyOrAlteredReadsAsNoToken) {
  ScopedUserDirs dirs;
  save_device_token("secret-token");
  const auto token_file = dirs.varnolt_folder() / "device.token";
  const std::string stored = read_file(token_file);

  std::string altered = stored;
  // Flipping one bit in the middle of the stored bytes must make the read return no token rather
  // than altered text.
  altered[altered.size() / 2] ^= 0x01;
  write_file(token_file, altered);
  EXPECT_EQ(read_device_token(), std::nullopt);

  write_file(token_file, stored);
  ASSERT_EQ(read_device_token(), "secret-token");
  // With XDG_DATA_HOME pointing elsewhere the earlier key is not found, so the old file no longer
  // reads; the next save makes a key in the new place.
  dirs.set_env("XDG_DATA_HOME", (dirs.root() / "other-user-data").string());
  EXPECT_EQ(read_device_token(), std::nullopt);
  save_device_token("second");  // a new key for the new data home
  EXPECT_EQ(read_device_token(), "second");
}

TEST(DeviceToken, FailedWriteKeepsTheOldToken) {
  ScopedUserDirs dirs;
  save_device_token("old-token");
  {
    // The long save runs under FileSizeLimit(16) and must not replace the token: afterwards the
    // old token reads back and the folder holds only device.token.
    FileSizeLimit limit(16);
    save_device_token(std::string(200, 'n'));
  }
  EXPECT_EQ(read_device_token(), "old-token");
  for (const auto& entry : std::filesystem::directory_iterator(dirs.varnolt_folder())) {
    EXPECT_EQ(entry.path().filename(), "device.token") << "temporary file left behind";
  }
}

TEST(DeviceToken, FolderThatCannotBeMadeMeansNoTokenAndNoCrash) {
  ScopedUserDirs dirs;
  // A regular file where the config home should be means the varnolt folder cannot be made, so the
  // save fails and both reads return nothing.
  write_file(dirs.config_home(), "a file where the folder should be");
  save_device_token("lost");
  EXPECT_EQ(read_device_token(), std::nullopt);
  EXPECT_EQ(read_server_url(), std::nullopt);
}

TEST(UserFolder, CreatedOnEveryPathRequest) {
  ScopedUserDirs dirs;
  // Just reading the token creates the varnolt folder, left empty; after it is removed, asking for
  // access_file_path makes it again.
  EXPECT_EQ(read_device_token(), std::nullopt);
  EXPECT_TRUE(std::filesystem::is_directory(dirs.varnolt_folder()));
  EXPECT_TRUE(std::filesystem::is_empty(dirs.varnolt_folder()));

  std::filesystem::remove(dirs.varnolt_folder());
  EXPECT_EQ(access_file_path(), dirs.varnolt_folder() / "access.json");
  EXPECT_TRUE(std::filesystem::is_directory(dirs.varnolt_folder()));
}

TEST(UserFolder, HomeFallbackAndRelativeVariablesIgnored) {
  ScopedUserDirs dirs;
  // With XDG_CONFIG_HOME unset or relative, the folder falls back to HOME/.config.
  dirs.set_env("XDG_CONFIG_HOME", std::nullopt);
  EXPECT_EQ(device_token_path(), dirs.root() / "home" / ".config" / "varnolt" / "device.token");
  dirs.set_env("XDG_CONFIG_HOME", "relative/is/ignored");
  EXPECT_EQ(device_token_path(), dirs.root() / "home" / ".config" / "varnolt" / "device.token");
}

// Checked below against the user database's entry for nobody; the test skips when that entry is
// not at /nonexistent.
constexpr uid_t kNobody = 65534;
// Owner id given to files and folders with chown to stand for a user other than the one running
// the tests.
constexpr uid_t kOtherUser = 4242;

// Without a usable HOME the home comes from the user database, never from the current folder:
// files planted there (by their reader's own id, so that only the folder rule keeps them out)
// are not read, and nothing is written there. Runs as "nobody", whose home does not exist.
TEST(UserFolder, WithoutHomeTheUserDatabaseNamesItNeverTheCurrentFolder) {
  const passwd* nobody = getpwuid(kNobody);
  if (!nobody || std::string_view(nobody->pw_dir) != "/nonexistent") GTEST_SKIP() << "no user nobody at /nonexistent";
  ScopedUserDirs dirs;
  // Clears group and other write on the root, so the planted files are refused because of where
  // they lie and not because of loose permissions above them.
  std::filesystem::permissions(dirs.root(), std::filesystem::perms::all & ~std::filesystem::perms::group_write &
                                                ~std::filesystem::perms::others_write);
  const auto planted = dirs.root() / "planted";
  write_file(planted / "varnolt" / "server.url", "ws://planted.invalid");
  write_file(planted / "varnolt" / "access.json", R"({"salt":"S","hash":"H"})");
  for (const auto& entry : std::filesystem::recursive_directory_iterator(planted)) {
    // Hands the whole planted tree to nobody, the id the child switches to, so ownership alone
    // would not rule the files out.
    ASSERT_EQ(lchown(entry.path().c_str(), kNobody, kNobody), 0);
  }
  ASSERT_EQ(chown(planted.c_str(), kNobody, kNobody), 0);
  const auto listing = [&] {
    std::string names;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(planted))
      names += entry.path().string() + "\n";
    return names;
  };
  const std::string before = listing();

  for (const std::optional<std::string>& home :
       {std::optional<std::string>(), std::optional<std::string>("."), std::optional<std::string>("")}) {
    // Each HOME value (unset, ".", empty) runs in a child via EXPECT_EXIT, because setuid cannot
    // be undone in the test process. The child lists any wrong result on stderr, exits 1 if there
    // is one, and exits 2 if it cannot change folder or ids.
    EXPECT_EXIT(
        {
          dirs.set_env("HOME", home);
          dirs.set_env("XDG_CONFIG_HOME", std::nullopt);
          dirs.set_env("XDG_DATA_HOME", std::nullopt);
          if (chdir(planted.c_str()) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) std::_Exit(2);
          std::string faults;
          if (per_user_folder() != std::filesystem::path("/nonexistent/.config/varnolt")) faults += "folder ";
          if (read_server_url()) faults += "server.url ";
          if (read_access_file()) faults += "access.json ";
          if (save_device_token("tok")) faults += "token ";
          std::fprintf(stderr, "faults: %s\n", faults.c_str());
          std::_Exit(faults.empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "faults: \n")
        << (home ? "HOME=" + *home : "no HOME");
  }
  // Comparing the listing with the snapshot from before the children ran shows that no child
  // created anything in the planted folder.
  EXPECT_EQ(listing(), before) << "something was written to the current folder";
}

// The program makes its folders for the user alone, whatever the umask: under 002 another
// user of the group could otherwise replace access.json, and under 0277 the folder would be
// left without the owner's write and search bits, so nothing could be saved in it.
TEST(UserFolder, EveryFolderTheProgramMakesIsOwnerOnlyWhateverTheUmask) {
  // 002 keeps group write, 000 keeps every bit, and 0277 strips the owner's write and search bits;
  // under each mask the folders must still come out 0700.
  for (const mode_t mask : {mode_t{002}, mode_t{000}, mode_t{0277}}) {
    ScopedUserDirs dirs;
    // umask applies to the whole process, so it is restored right after the calls that create
    // folders and before any assertion can end the test early.
    const mode_t saved = umask(mask);
    (void)read_device_token();
    const bool saved_token = save_device_token("tok");
    const bool autostart = write_autostart_entry(true).ok();
    const auto web = webview::web_engine_folders();
    umask(saved);
    ASSERT_TRUE(saved_token && autostart && web) << mask;

    const auto home = dirs.root() / "home";
    // Covers the config and data homes, the key folder, the autostart folder and the web engine's
    // data and cache folders, plus the home and its .cache.
    for (const auto& folder : {dirs.config_home(), dirs.varnolt_folder(), dirs.data_home(),
                               dirs.data_home() / "varnolt-protection", dirs.config_home() / "autostart",
                               dirs.data_home() / "varnolt", home, home / ".cache", home / ".cache" / "varnolt"}) {
      struct stat info {};
      ASSERT_EQ(stat(folder.c_str(), &info), 0) << folder;
      EXPECT_EQ(info.st_mode & 07777, 0700u)
          << folder << " under umask " << std::oct << mask << ": mode " << (info.st_mode & 07777);
    }
    EXPECT_EQ(web->data, dirs.data_home() / "varnolt");
    EXPECT_EQ(web->cache, home / ".cache" / "varnolt");
    EXPECT_EQ(read_device_token(), "tok") << "under umask " << std::oct << mask;
  }
}

struct GuardedFile {
  const char* name;
  // Makes the file readable, and returns its path.
  std::function<std::filesystem::path(const ScopedUserDirs&)> make;
  // True when the program found the file's content.
  std::function<bool()> reads;
};

struct Fault {
  const char* name;
  std::function<void(const ScopedUserDirs&, const std::filesystem::path&)> apply;
};

// A file that another user can have written, or that sits in a folder another user can
// change, counts as absent: no password, the default relay, no token. Standard error says so
// once however often the file is read.
TEST(UserFiles, FilesThatAnotherUserCanHaveWrittenCountAsAbsent) {
  // The key case spoils user.key rather than a token file and is checked through
  // read_device_token, since the token cannot be read without its key.
  const GuardedFile files[] = {
      {"access.json",
       [](const ScopedUserDirs& d) {
         write_file(d.varnolt_folder() / "access.json", R"({"salt":"S","hash":"H"})");
         return d.varnolt_folder() / "access.json";
       },
       [] { return read_access_file().has_value(); }},
      {"server.url",
       [](const ScopedUserDirs& d) {
         write_file(d.varnolt_folder() / "server.url", "ws://relay.example");
         return d.varnolt_folder() / "server.url";
       },
       [] { return read_server_url().has_value(); }},
      {"device.token",
       [](const ScopedUserDirs& d) {
         write_file(d.varnolt_folder() / "device.token", "tok-123");
         return d.varnolt_folder() / "device.token";
       },
       [] { return read_device_token().has_value(); }},
      {"key",
       [](const ScopedUserDirs& d) {
         save_device_token("tok-123");
         return d.data_home() / "varnolt-protection" / "user.key";
       },
       [] { return read_device_token().has_value(); }},
  };
  // 0620 and 0602 add group or other write to the file, and 0775 opens its folder to the group.
  // The symbolic link points to a file with good modes elsewhere, so the link alone is what gets
  // the file refused.
  const Fault faults[] = {
      {"file_of_another_user", [](auto&, const auto& file) { ASSERT_EQ(chown(file.c_str(), kOtherUser, -1), 0); }},
      {"file_writable_by_group", [](auto&, const auto& file) { ASSERT_EQ(chmod(file.c_str(), 0620), 0); }},
      {"file_writable_by_others", [](auto&, const auto& file) { ASSERT_EQ(chmod(file.c_str(), 0602), 0); }},
      {"folder_writable_by_group",
       [](auto&, const auto& file) { ASSERT_EQ(chmod(file.parent_path().c_str(), 0775), 0); }},
      {"folder_of_another_user",
       [](auto&, const auto& file) { ASSERT_EQ(chown(file.parent_path().c_str(), kOtherUser, -1), 0); }},
      {"symbolic_link_to_a_good_file",
       [](const ScopedUserDirs& d, const auto& file) {
         const auto target = d.root() / "elsewhere" / file.filename();
         write_file(target, "");
         std::filesystem::rename(file, target);
         std::filesystem::create_symlink(target, file);
       }},
  };
  for (const auto& f : files) {
    for (const auto& fault : faults) {
      ScopedUserDirs dirs;
      const auto path = f.make(dirs);
      // Each file must read before the fault is applied, so a failure afterwards comes from the
      // fault alone.
      ASSERT_TRUE(f.reads()) << f.name;
      fault.apply(dirs, path);
      ::testing::internal::CaptureStderr();
      const bool first = f.reads();
      const bool second = f.reads();
      // Two reads run with stderr captured; the file's path must appear exactly once, not once per
      // read.
      const std::string said = ::testing::internal::GetCapturedStderr();
      EXPECT_FALSE(first || second) << f.name << " with " << fault.name;
      const auto at = said.find(path.string());
      EXPECT_NE(at, std::string::npos) << f.name << " with " << fault.name << ": " << said;
      EXPECT_EQ(said.find(path.string(), at + 1), std::string::npos) << "said more than once: " << said;
    }
  }
}

// 64 KiB: a file of exactly this size is read, and one more byte makes it unreadable.
constexpr std::size_t kBound = 64 * 1024;

// Pads text with trailing blanks to the given size (all three readers accept them).
std::string padded(std::string text, std::size_t size) {
  text.resize(size, ' ');
  return text;
}

// A sparse file of the given size that holds text at its start.
void write_sparse(const std::filesystem::path& path, const std::string& text, std::uintmax_t size) {
  // Growing the file with resize_file past its end leaves a hole, so the file reports a size of 1
  // GiB without that much data being written.
  write_file(path, text);
  std::filesystem::resize_file(path, size);
}

struct BoundedFile {
  const char* name;
  const char* file;
  std::string content;
  // True when the reader found the content.
  std::function<bool()> reads;
};

TEST(UserFiles, ReadOnlyUpToTheBoundAndLargerFilesCountAsUnreadable) {
  const BoundedFile files[] = {
      {"server_url", "server.url", "wss://relay.example/ws",
       [] { return read_server_url() == "wss://relay.example/ws"; }},
      {"device_token", "device.token", "tok-123", [] { return read_device_token() == "tok-123"; }},
      {"access_json", "access.json", R"({"salt":"S","hash":"H"})",
       [] {
         return read_access_file() == AccessFile{"S", "H"};
       }},
  };
  for (const auto& f : files) {
    ScopedUserDirs dirs;
    const auto path = dirs.varnolt_folder() / f.file;
    write_file(path, padded(f.content, kBound));
    EXPECT_TRUE(f.reads()) << f.name << " at the bound";
    write_file(path, padded(f.content, kBound + 1));
    EXPECT_FALSE(f.reads()) << f.name << " one byte past the bound";
    // The sparse case checks that size alone rules the file out, even though its real content sits
    // at the start.
    write_sparse(path, f.content, std::uintmax_t{1} << 30);
    EXPECT_FALSE(f.reads()) << f.name << " 1 GiB sparse";
  }
}

TEST(ProtectionKey, KeyFileOfTheWrongSizeIsReplacedByANewKey) {
  const struct {
    const char* name;
    std::uintmax_t size;
  } cases[] = {{"empty", 0}, {"short", 31}, {"long", 33}, {"huge_sparse", std::uintmax_t{1} << 30}};
  for (const auto& c : cases) {
    ScopedUserDirs dirs;
    const auto key = dirs.data_home() / "varnolt-protection" / "user.key";
    // Empty text resized to c.size gives a key file of that many zero bytes. Any size but 32,
    // including 31 and 33, is replaced by a new 32-byte key, and the token saved under it reads
    // back.
    write_sparse(key, "", c.size);
    save_device_token("after-" + std::string(c.name));
    EXPECT_EQ(std::filesystem::file_size(key), 32u) << c.name;
    EXPECT_EQ(read_device_token(), "after-" + std::string(c.name)) << c.name;
    EXPECT_TRUE(is_protected_form(read_file(dirs.varnolt_folder() / "device.token"))) << c.name;
  }
}

TEST(ProtectionKey, GoodKeyIsKeptAndAKeyThatCannotBeReadIsNotReplaced) {
  ScopedUserDirs dirs;
  const auto key = dirs.data_home() / "varnolt-protection" / "user.key";
  save_device_token("first");
  // A key of the right size is reused: the second save leaves its bytes unchanged.
  const std::string first_key = read_file(key);
  save_device_token("second");
  EXPECT_EQ(read_file(key), first_key);
  EXPECT_EQ(read_device_token(), "second");

  // A folder where the key should be is not a key of the wrong size: nothing is destroyed, and
  // the key goes to the per-user folder instead.
  std::filesystem::remove(key);
  // A folder at the key's path cannot be read as a key. The save still succeeds and the folder is
  // left in place.
  std::filesystem::create_directories(key / "inside");
  EXPECT_TRUE(save_device_token("third"));
  EXPECT_TRUE(std::filesystem::is_directory(key / "inside"));
  EXPECT_EQ(read_device_token(), "third");
}

// A key place that cannot be used (a data home taken over by a run as root, a key file of
// another user) must not cost the device its number at every start: the key goes to the
// per-user folder, 0600 in that 0700 folder, and the token reads back at the next start.
TEST(ProtectionKey, UnusableKeyPlaceKeepsTheTokenAcrossStarts) {
  const struct {
    const char* name;
    std::function<void(const ScopedUserDirs&)> spoil;
  } cases[] = {
      {"data_home_is_not_a_folder", [](const ScopedUserDirs& d) { write_file(d.data_home(), "taken"); }},
      {"key_folder_of_another_user",
       [](const ScopedUserDirs& d) {
         std::filesystem::create_directories(d.data_home() / "varnolt-protection");
         ASSERT_EQ(chown((d.data_home() / "varnolt-protection").c_str(), kOtherUser, kOtherUser), 0);
       }},
      {"key_file_of_another_user",
       [](const ScopedUserDirs& d) {
         save_device_token("before");
         ASSERT_EQ(chown((d.data_home() / "varnolt-protection" / "user.key").c_str(), kOtherUser, kOtherUser), 0);
       }},
  };
  for (const auto& c : cases) {
    ScopedUserDirs dirs;
    // Each spoil leaves the usual key place unusable before the save, so the key must be made in
    // the fallback place.
    c.spoil(dirs);
    ::testing::internal::CaptureStderr();
    // Two reads stand for two starts and must agree, and the fallback key must sit in the varnolt
    // folder with mode 0600.
    EXPECT_TRUE(save_device_token("tok-" + std::string(c.name))) << c.name;
    const auto first_start = read_device_token();
    const auto second_start = read_device_token();
    (void)::testing::internal::GetCapturedStderr();
    EXPECT_EQ(first_start, "tok-" + std::string(c.name)) << c.name;
    EXPECT_EQ(second_start, first_start) << c.name;
    struct stat info {};
    ASSERT_EQ(stat((dirs.varnolt_folder() / "user.key").c_str(), &info), 0) << c.name;
    EXPECT_EQ(info.st_mode & 0777, 0600u) << c.name;
  }

  // No place at all: the failure is said, not swallowed.
  ScopedUserDirs dirs;
  write_file(dirs.data_home(), "taken");
  // Both homes are files, so neither the key place nor the per-user folder can be made; the save
  // returns false and stderr must carry the failure text.
  write_file(dirs.config_home(), "taken");
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(save_device_token("lost"));
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("device token cannot be stored"), std::string::npos);
}

}  // namespace
}  // namespace varnolt
