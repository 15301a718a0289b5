/*
 * Tests how the access password record is read, written and checked. A table-driven reader test
 * writes each candidate text raw into access.json under a temporary user folder. It then compares
 * read_access_file with the expected record or nullopt. Other tests pin base64_decode to canonical
 * padded forms and hash_password to salted SHA-256 in base64. The remaining tests go through
 * store_access_password, has_password and verify_password together, checking the length rule, a
 * fresh salt on each store, records that must not verify, a failed write and removal. Each test
 * opens its own ScopedUserDirs before touching the file.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/base64.h"
#include "core/access_file.h"
#include "core/access_password.h"
#include "support/file_size_limit.h"
#include "support/scoped_user_dirs.h"

namespace varnolt {
namespace {

using testing::read_file;
using testing::ScopedUserDirs;
using testing::write_file;

// One reader case: name becomes the test's name through the lambda closing
// INSTANTIATE_TEST_SUITE_P, text is written byte for byte as the file, and parsed is the record
// expected back, with nullopt meaning the whole file must be rejected.
struct FileCase {
  const char* name;
  std::string text;
  std::optional<AccessFile> parsed;
};

class AccessFileReader : public ::testing::TestWithParam<FileCase> {};

// The text goes to disk unchanged, so cases can hold NUL bytes, a byte order mark or invalid UTF-8
// that a JSON writer would never produce.
TEST_P(AccessFileReader, ReadsExactlyTheAcceptedForms) {
  ScopedUserDirs dirs;
  write_file(dirs.varnolt_folder() / "access.json", GetParam().text);
  EXPECT_EQ(read_access_file(), GetParam().parsed);
}

// The record most accepting cases must yield: salt "S", hash "H".
const AccessFile kSH{"S", "H"};

// deep_array(3) gives "[[[]]]"; the deep_skipped_member case uses depth 20000 to check that an
// ignored member nested that deeply is skipped and the record is still read.
std::string deep_array(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

INSTANTIATE_TEST_SUITE_P(
    Cases, AccessFileReader,
    ::testing::Values(
        FileCase{"compact", R"({"salt":"S","hash":"H"})", kSH},
        FileCase{"json_white_space_around", " \t\r\n{ \"salt\" : \"S\" ,\n\"hash\":\"H\"}\n\r\t ", kSH},
        FileCase{"other_order_and_extra_members",
                 R"({"hash":"H","x":{"salt":1,"hash":[null]},"salt":"S","y":[1,{"a":true}],"y":2})", kSH},
        FileCase{"escaped_names_and_values", R"({"s\u0061lt":"S\/","hash":"\u00e9"})", AccessFile{"S/", "\xC3\xA9"}},
        FileCase{"two_string_array", R"([ "S", "H" ])", kSH},
        FileCase{"empty_strings", R"({"salt":"","hash":""})", AccessFile{"", ""}},
        FileCase{"deep_skipped_member", R"({"salt":"S","deep":)" + deep_array(20000) + R"(,"hash":"H"})", kSH},
        FileCase{"trailing_text", R"({"salt":"S","hash":"H"}x)", std::nullopt},
        FileCase{"trailing_nul_bytes", std::string(R"({"salt":"S","hash":"H"})") + std::string(3, '\0'), std::nullopt},
        FileCase{"nul_inside_string", std::string("{\"salt\":\"S\0\",\"hash\":\"H\"}", 24), std::nullopt},
        FileCase{"escaped_nul_is_text", R"({"salt":"S\u0000","hash":"H"})", AccessFile{std::string("S\0", 2), "H"}},
        FileCase{"second_value", R"({"salt":"S","hash":"H"} {})", std::nullopt},
        FileCase{"salt_twice", R"({"salt":"S","hash":"H","salt":"T"})", std::nullopt},
        FileCase{"hash_twice_same_value", R"({"hash":"H","salt":"S","hash":"H"})", std::nullopt},
        FileCase{"missing_hash", R"({"salt":"S"})", std::nullopt}, FileCase{"missing_both", R"({})", std::nullopt},
        FileCase{"salt_not_string", R"({"salt":16,"hash":"H"})", std::nullopt},
        FileCase{"hash_null", R"({"salt":"S","hash":null})", std::nullopt},
        FileCase{"hash_object", R"({"salt":"S","hash":{"a":"b"}})", std::nullopt},
        FileCase{"salt_array", R"({"salt":["S"],"hash":"H"})", std::nullopt},
        FileCase{"array_of_one", R"(["S"])", std::nullopt},
        FileCase{"array_of_three", R"(["S","H","X"])", std::nullopt},
        FileCase{"array_with_number", R"(["S",1])", std::nullopt},
        FileCase{"array_with_array", R"(["S",["H"]])", std::nullopt},
        FileCase{"top_level_string", R"("S")", std::nullopt}, FileCase{"empty_file", "", std::nullopt},
        FileCase{"truncated", R"({"salt":"S","ha)", std::nullopt},
        FileCase{"byte_order_mark", "\xEF\xBB\xBF{\"salt\":\"S\",\"hash\":\"H\"}", std::nullopt},
        FileCase{"not_utf8_in_skipped_member", "{\"salt\":\"S\",\"x\":\"\xFF\",\"hash\":\"H\"}", std::nullopt},
        FileCase{"lone_surrogate_escape", R"({"salt":"\ud800","hash":"H"})", std::nullopt},
        FileCase{"comment", R"({"salt":"S",/*c*/"hash":"H"})", std::nullopt},
        FileCase{"single_quotes", R"({'salt':'S','hash':'H'})", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// With no access.json there is no record and no password, and even the empty guess does not
// verify.
TEST(AccessFileReader, MissingFileIsNoRecord) {
  ScopedUserDirs dirs;
  EXPECT_EQ(read_access_file(), std::nullopt);
  EXPECT_FALSE(has_password());
  EXPECT_FALSE(verify_password(""));
}

// Only the standard alphabet in padded groups of four decodes. Left-over bits must be zero: in
// "AA==" both characters are 0, so the single byte is 0 and the four spare bits are 0; in "AB=="
// the B is 1, so the spare bits are 0001 and the text is refused. Blanks, a newline, padding in
// the middle, more than two '=' and the URL-safe '-' and '_' are refused. The empty text decodes
// to no bytes.
TEST(Base64, DecodesOnlyCanonicalForms) {
  const struct {
    std::string text;
    std::optional<std::vector<std::uint8_t>> bytes;
  } cases[] = {
      {"", std::vector<std::uint8_t>{}},
      {"AA==", std::vector<std::uint8_t>{0}},
      {"AAA=", std::vector<std::uint8_t>{0, 0}},
      {"AAAA", std::vector<std::uint8_t>{0, 0, 0}},
      {"+/8=", std::vector<std::uint8_t>{0xFB, 0xFF}},
      {"AB==", std::nullopt},   // left-over bits
      {"AAB=", std::nullopt},   // left-over bits
      {"AA", std::nullopt},     // padding missing
      {"AA=", std::nullopt},    // padding short
      {"AA===", std::nullopt},  // padding too long
      {"A===", std::nullopt},
      {"====", std::nullopt},
      {"AA==AA==", std::nullopt},
      {"A=AA", std::nullopt},
      {"AA AA", std::nullopt},
      {"AAAA\n", std::nullopt},
      {"AA-_", std::nullopt},  // URL-safe alphabet
  };
  // The streamed text names the failing input in quotes, so blanks and newlines in it stay
  // visible.
  for (const auto& c : cases) EXPECT_EQ(base64_decode(c.text), c.bytes) << '"' << c.text << '"';
}

// The salt bytes come before the password in the hashed input: salt "ab" with password "c" must
// give the digest of "abc". The 32-byte digest is compared as base64, 44 characters ending in one
// '='.
TEST(HashPassword, IsBase64OfSaltedSha256) {
  // SHA-256("abc") and SHA-256("") are the standard test vectors.
  const std::uint8_t salt[] = {'a', 'b'};
  EXPECT_EQ(hash_password(salt, "c"), "unqTe93Cu+fGVDVoSs8bG4UBXgOMY4mlpDW/QfQCFu6=");
  EXPECT_EQ(hash_password({}, ""), "47SHJpz0IBGy+/JSlO+3KGnpNeJms7SDsOFLP9sZiXX=");
}

// The minimum of four counts Unicode characters, not bytes. Four two-byte characters (8 bytes)
// pass, while two four-byte characters, also 8 bytes, and three two-byte characters (6 bytes)
// fail. Four blanks count as four characters. A refusal carries the given message and creates no
// file.
TEST(AccessPassword, StoresFourCharactersCountedAsScalarValues) {
  ScopedUserDirs dirs;
  const auto file = dirs.varnolt_folder() / "access.json";
  const struct {
    std::string password;
    bool accepted;
  } cases[] = {
      {"abcd", true},
      {"\xC3\xA7\xC3\xA3\xC3\xA9\xC3\xBC", true},   // four two-byte characters
      {"\xF0\x9F\x94\x91\xF0\x9F\x94\x92", false},  // two four-byte characters: 8 bytes
      {"\xC3\xA7\xC3\xA3\xC3\xA9", false},          // three characters, six bytes
      {"    ", true},
      {"abc", false},
      {"", false},
  };
  for (const auto& c : cases) {
    // Removing first means an accepted earlier case cannot leave a file behind that would spoil
    // the no-file check of a refused one.
    std::filesystem::remove(file);
    Result<void> r = store_access_password(c.password);
    ASSERT_EQ(r.ok(), c.accepted) << c.password;
    if (!c.accepted) {
      EXPECT_EQ(r.error().text(), "A senha deve ter pelo menos 4 caracteres.");
      EXPECT_FALSE(std::filesystem::exists(file)) << c.password;
      continue;
    }
    const std::string text = read_file(file);
    // The record is the compact skeleton plus a 16-byte salt in base64 (6 groups, 24 characters)
    // and a 32-byte digest in base64 (44 characters), so 24 + 44 characters more than the skeleton
    // with empty values.
    ASSERT_EQ(text.size(), std::string(R"({"salt":"","hash":""})").size() + 24 + 44) << text;
    EXPECT_TRUE(text.starts_with(R"({"salt":")")) << text;
    EXPECT_NE(text.find(R"(","hash":")"), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with(R"("})")) << text;
    EXPECT_TRUE(has_password());
    EXPECT_TRUE(verify_password(c.password));
    // One character more or one fewer must fail, so the whole password is compared, not a prefix.
    EXPECT_FALSE(verify_password(c.password + "x"));
    EXPECT_FALSE(verify_password(c.password.substr(1)));
  }
}

// Leading and trailing blanks belong to the password: neither the store nor the check trims them.
TEST(AccessPassword, BlanksAreKept) {
  ScopedUserDirs dirs;
  ASSERT_TRUE(store_access_password(" pass ").ok());
  EXPECT_TRUE(verify_password(" pass "));
  EXPECT_FALSE(verify_password("pass"));
  EXPECT_FALSE(verify_password(" pass"));
}

// Storing the same password twice must draw a different salt and so give a different hash. The
// salt decodes to 16 bytes, and the latest record still verifies.
TEST(AccessPassword, EveryStoreDrawsANewSalt) {
  ScopedUserDirs dirs;
  ASSERT_TRUE(store_access_password("same").ok());
  const auto first = read_access_file();
  ASSERT_TRUE(store_access_password("same").ok());
  const auto second = read_access_file();
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->salt, second->salt);
  EXPECT_NE(first->hash, second->hash);
  EXPECT_EQ(base64_decode(second->salt)->size(), 16u);
  EXPECT_TRUE(verify_password("same"));
}

// The file is written by hand. An empty hash counts as no password. A salt that is not canonical
// base64 still counts as a password but never verifies. A hash with a trailing blank or one
// character short does not verify, and an unreadable file is no password. The empty-salt case is
// expected to report no password yet verify pw12. In every case the empty guess and pw1 fail.
TEST(AccessPassword, StoredRecordsThatCannotMatch) {
  ScopedUserDirs dirs;
  const auto file = dirs.varnolt_folder() / "access.json";
  const std::string good_salt = "c2FsdHNhbHRzYWx0c2FsdA==";
  // The valid case's hash comes from hash_password itself over the decoded salt, so it holds
  // exactly what a stored record would.
  const std::string hash_of_pw = hash_password(*base64_decode(good_salt), "pw12");
  const struct {
    const char* name;
    std::string text;
    bool has;
    bool verifies_pw12;
  } cases[] = {
      {"valid", R"({"salt":")" + good_salt + R"(","hash":")" + hash_of_pw + R"("})", true, true},
      {"empty_hash", R"({"salt":")" + good_salt + R"(","hash":""})", false, false},
      {"salt_wrong_padding", R"({"salt":"c2FsdHNhbHRzYWx0c2FsdA=","hash":")" + hash_of_pw + R"("})", true, false},
      {"salt_stray_character", R"({"salt":"c2FsdHNh*HRzYWx0c2FsdA==","hash":")" + hash_of_pw + R"("})", true, false},
      {"salt_left_over_bits", R"({"salt":"c2FsdHNhbHRzYWx0c2FsdB==","hash":")" + hash_of_pw + R"("})", true, false},
      {"hash_with_trailing_blank", R"({"salt":")" + good_salt + R"(","hash":")" + hash_of_pw + R"( "})", true, false},
      {"hash_prefix", R"({"salt":")" + good_salt + R"(","hash":")" + hash_of_pw.substr(0, 43) + R"("})", true, false},
      {"corrupt", R"({"salt":")" + good_salt + R"(","hash":")" + hash_of_pw + R"(")", false, false},
      // An empty salt still verifies against the unsalted digest.
      {"empty_salt", R"({"salt":"","hash":")" + hash_password({}, "pw12") + R"("})", false, true},
  };
  for (const auto& c : cases) {
    write_file(file, c.text);
    EXPECT_EQ(has_password(), c.has) << c.name;
    EXPECT_EQ(verify_password("pw12"), c.verifies_pw12) << c.name;
    EXPECT_FALSE(verify_password("")) << c.name;
    EXPECT_FALSE(verify_password("pw1")) << c.name;
  }
}

// The FileSizeLimit lives only inside the lambda, so it covers just the second store and ends
// before the checks read the file. A record is about 89 bytes, beyond the 10 allowed, so that
// store must fail with the system's file-too-large message and leave the first password in force.
TEST(AccessPassword, FailedWriteKeepsTheOldRecordAndReportsTheSystemError) {
  ScopedUserDirs dirs;
  ASSERT_TRUE(store_access_password("first").ok());
  Result<void> r = [] {
    testing::FileSizeLimit limit(10);
    return store_access_password("second");
  }();

  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), std::make_error_code(std::errc::file_too_large).message());
  EXPECT_TRUE(verify_password("first"));
  EXPECT_FALSE(verify_password("second"));
}

// remove_access_file reports nothing, whether no file exists or the path is a folder it cannot
// remove. After the stored record is removed, neither has_password nor verify_password sees a
// password.
TEST(AccessPassword, RemoveIgnoresErrors) {
  ScopedUserDirs dirs;
  remove_access_file();  // nothing there
  ASSERT_TRUE(store_access_password("abcd").ok());
  remove_access_file();
  EXPECT_FALSE(has_password());
  EXPECT_FALSE(verify_password("abcd"));
  // A folder with contents now sits at the record's path, so it cannot be removed as a file and
  // holds no readable record.
  std::filesystem::create_directories(dirs.varnolt_folder() / "access.json" / "inside");
  remove_access_file();  // a non-empty folder cannot be removed: ignored
  EXPECT_FALSE(has_password());
}

}  // namespace
}  // namespace varnolt
