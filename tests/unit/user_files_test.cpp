#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>

#include "core/access_file.h"
#include "core/user_files.h"
#include "platform/data_protection.h"
#include "support/file_size_limit.h"
#include "support/scoped_user_dirs.h"

namespace varnolt {
namespace {

using testing::FileSizeLimit;
using testing::read_file;
using testing::ScopedUserDirs;
using testing::write_file;

struct TokenCase {
  const char* name;
  std::string bytes;
  std::optional<std::string> token;
};

class DeviceTokenFile : public ::testing::TestWithParam<TokenCase> {};

TEST_P(DeviceTokenFile, Reads) {
  ScopedUserDirs dirs;
  write_file(dirs.varnolt_folder() / "device.token", GetParam().bytes);
  EXPECT_EQ(read_device_token(), GetParam().token);
}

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
  altered[altered.size() / 2] ^= 0x01;
  write_file(token_file, altered);
  EXPECT_EQ(read_device_token(), std::nullopt);

  write_file(token_file, stored);
  ASSERT_EQ(read_device_token(), "secret-token");
  dirs.set_env("XDG_DATA_HOME", (dirs.root() / "other-user-data").string());
  EXPECT_EQ(read_device_token(), std::nullopt);
  save_device_token("second");  // a new key for the new data home
  EXPECT_EQ(read_device_token(), "second");
}

TEST(DeviceToken, FailedWriteKeepsTheOldToken) {
  ScopedUserDirs dirs;
  save_device_token("old-token");
  {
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
  write_file(dirs.config_home(), "a file where the folder should be");
  save_device_token("lost");
  EXPECT_EQ(read_device_token(), std::nullopt);
  EXPECT_EQ(read_server_url(), std::nullopt);
}

TEST(UserFolder, CreatedOnEveryPathRequest) {
  ScopedUserDirs dirs;
  EXPECT_EQ(read_device_token(), std::nullopt);
  EXPECT_TRUE(std::filesystem::is_directory(dirs.varnolt_folder()));
  EXPECT_TRUE(std::filesystem::is_empty(dirs.varnolt_folder()));

  std::filesystem::remove(dirs.varnolt_folder());
  EXPECT_EQ(access_file_path(), dirs.varnolt_folder() / "access.json");
  EXPECT_TRUE(std::filesystem::is_directory(dirs.varnolt_folder()));
}

TEST(UserFolder, HomeFallbackThenCurrentFolder) {
  ScopedUserDirs dirs;
  dirs.set_env("XDG_CONFIG_HOME", std::nullopt);
  EXPECT_EQ(device_token_path(), dirs.root() / "home" / ".config" / "varnolt" / "device.token");
  dirs.set_env("XDG_CONFIG_HOME", "relative/is/ignored");
  EXPECT_EQ(device_token_path(), dirs.root() / "home" / ".config" / "varnolt" / "device.token");

  dirs.set_env("XDG_CONFIG_HOME", std::nullopt);
  dirs.set_env("HOME", std::nullopt);
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dirs.root());
  EXPECT_EQ(device_token_path(), std::filesystem::path(".") / "varnolt" / "device.token");
  const bool created = std::filesystem::is_directory(dirs.root() / "varnolt");
  std::filesystem::current_path(cwd);
  EXPECT_TRUE(created);
}

constexpr std::size_t kBound = 64 * 1024;

// Pads text with trailing blanks to the given size (all three readers accept them).
std::string padded(std::string text, std::size_t size) {
  text.resize(size, ' ');
  return text;
}

// A sparse file of the given size that holds text at its start.
void write_sparse(const std::filesystem::path& path, const std::string& text, std::uintmax_t size) {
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
  const std::string first_key = read_file(key);
  save_device_token("second");
  EXPECT_EQ(read_file(key), first_key);
  EXPECT_EQ(read_device_token(), "second");

  // A folder where the key should be is not a key of the wrong size: nothing is destroyed.
  std::filesystem::remove(key);
  std::filesystem::create_directories(key / "inside");
  save_device_token("third");
  EXPECT_TRUE(std::filesystem::is_directory(key / "inside"));
  EXPECT_EQ(read_device_token(), std::nullopt);
}

TEST(ProtectionKey, WithoutADataFolderTheKeyLivesUnderTheCurrentFolder) {
  ScopedUserDirs dirs;
  dirs.set_env("XDG_CONFIG_HOME", std::nullopt);
  dirs.set_env("XDG_DATA_HOME", std::nullopt);
  dirs.set_env("HOME", std::nullopt);
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dirs.root());
  save_device_token("no-home-token");
  const auto token = read_device_token();
  const std::string stored = read_file(dirs.root() / "varnolt" / "device.token");
  std::error_code error;
  const bool key_there = std::filesystem::file_size(dirs.root() / "varnolt-protection" / "user.key", error) == 32;
  std::filesystem::current_path(cwd);
  EXPECT_EQ(token, "no-home-token");
  EXPECT_TRUE(is_protected_form(stored));
  EXPECT_TRUE(key_there);
}

}  // namespace
}  // namespace varnolt
