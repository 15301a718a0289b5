/*
 * resolve_ws_base chooses the relay WebSocket base. VARNOLT_WS_BASE, when set and valid UTF-8, is
 * taken as is, even when empty. Otherwise the server.url file in the varnolt folder is used,
 * trimmed of ASCII and Unicode white space, and rejected when empty, not UTF-8, or containing the
 * legacy relay address. Failing both, the built-in default is used. ScopedUserDirs gives each case
 * its own folders and environment, and choose_ws_base makes the same choice with the variable and
 * the file reader passed in.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/relay_url.h"
#include "support/scoped_user_dirs.h"

namespace varnolt {
namespace {

using testing::ScopedUserDirs;

const std::string kDefault = VARNOLT_DEFAULT_WS_BASE;
const std::string kLegacy = VARNOLT_LEGACY_RELAY_IPV4;

struct UrlCase {
  const char* name;
  std::optional<std::string> env;         // VARNOLT_WS_BASE; none = unset
  std::optional<std::string> server_url;  // file content; none = no file
  std::string expected;
};

class RelayUrl : public ::testing::TestWithParam<UrlCase> {};

TEST_P(RelayUrl, Resolves) {
  const UrlCase& c = GetParam();
  ScopedUserDirs dirs;
  dirs.set_env("VARNOLT_WS_BASE", c.env);
  // The file is written only when the case gives content, so the nullopt cases see no file at all.
  if (c.server_url) testing::write_file(dirs.varnolt_folder() / "server.url", *c.server_url);
  EXPECT_EQ(resolve_ws_base(), c.expected);
}

// Surrogate and overlong encodings count as invalid UTF-8, so the variable is treated as unset. A
// BOM is not trimmed. The legacy-address check applies only to the file and needs the whole
// address: dropping its last character passes.
INSTANTIATE_TEST_SUITE_P(
    Cases, RelayUrl,
    ::testing::Values(
        UrlCase{"env_wins_over_file", "ws://127.0.0.1:9000", "wss://file.example", "ws://127.0.0.1:9000"},
        UrlCase{"env_empty_is_taken", "", "wss://file.example", ""},
        UrlCase{"env_blanks_kept", "  ws://a.example \n", std::nullopt, "  ws://a.example \n"},
        UrlCase{"env_with_legacy_address_is_not_tested", "ws://" + kLegacy, std::nullopt, "ws://" + kLegacy},
        UrlCase{"env_invalid_utf8_is_unset", std::string("ws://\xFF"), "wss://file.example", "wss://file.example"},
        UrlCase{"env_surrogate_is_unset", std::string("ws://\xED\xA0\x80"), std::nullopt, kDefault},
        UrlCase{"env_overlong_is_unset", std::string("ws://\xC0\xAF"), std::nullopt, kDefault},
        UrlCase{"no_env_no_file", std::nullopt, std::nullopt, kDefault},
        UrlCase{"file_trimmed_of_blanks_and_line_breaks", std::nullopt, " \t wss://r.example:8443/x \r\n",
                "wss://r.example:8443/x"},
        UrlCase{"file_trimmed_of_unicode_spaces", std::nullopt,
                "\xE3\x80\x80\xC2\xA0wss://r.example\xE2\x80\xA8\xC2\x85", "wss://r.example"},
        UrlCase{"file_inner_blank_kept", std::nullopt, " wss://a b ", "wss://a b"},
        UrlCase{"file_bom_is_not_white_space", std::nullopt, "\xEF\xBB\xBF wss://r.example\n",
                "\xEF\xBB\xBF wss://r.example"},
        UrlCase{"file_only_white_space", std::nullopt, " \n\t\xE2\x80\x83", kDefault},
        UrlCase{"file_empty", std::nullopt, "", kDefault},
        UrlCase{"file_not_utf8", std::nullopt, "wss://r.example/\xFE", kDefault},
        UrlCase{"file_is_legacy_address", std::nullopt, kLegacy + "\n", kDefault},
        UrlCase{"file_contains_legacy_address", std::nullopt, "ws://" + kLegacy + ":8080/relay", kDefault},
        UrlCase{"file_near_legacy_address", std::nullopt, "ws://" + kLegacy.substr(0, kLegacy.size() - 1) + "/",
                "ws://" + kLegacy.substr(0, kLegacy.size() - 1) + "/"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RelayUrlChoice, ServerUrlIsReadOnlyWhenTheVariableDoesNotDecide) {
  int reads = 0;
  auto reader = [&]() -> std::optional<std::string> {
    ++reads;
    return "wss://file.example";
  };
  // An empty variable decides on its own and the reader is never called. An unset or invalid
  // variable reads the file once each, so the count reaches two.
  EXPECT_EQ(choose_ws_base("", reader), "");
  EXPECT_EQ(reads, 0);
  EXPECT_EQ(choose_ws_base(nullptr, reader), "wss://file.example");
  EXPECT_EQ(choose_ws_base("\x80", reader), "wss://file.example");
  EXPECT_EQ(reads, 2);
}

TEST(RelayUrlChoice, BuiltInDefaultIsSchemeAndHostOnly) {
  ASSERT_TRUE(kDefault.starts_with("wss://"));
  const std::string host = kDefault.substr(6);
  EXPECT_FALSE(host.empty());
  EXPECT_EQ(host.find_first_of(":/?#"), std::string::npos);
}

}  // namespace
}  // namespace varnolt
