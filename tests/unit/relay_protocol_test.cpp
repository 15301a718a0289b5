/*
 * Checks relay_protocol's JSON builders and parsers. Builders must write compact JSON with keys in
 * alphabetical order, null for absent optionals and for non-finite numbers, and U+FFFD for invalid
 * UTF-8. Parsers turn a text into a variant of message structs, one set for the agent side and one
 * for the console side. Missing or wrongly typed members fall back to defaults. Unknown types,
 * malformed JSON, trailing bytes and nesting beyond kMaxRelayJsonDepth yield no value.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "session/relay/relay_protocol.h"

namespace varnolt {
namespace {

struct BuilderCase {
  const char* name;
  std::string built;
  std::string expected;
};

TEST(RelayProtocolTest, BuildersWriteCompactJsonInKeyOrder) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // In these cases agent_version is always 0.2.0 and os_family repeats os. A token given as
  // nullopt becomes null, while an empty token stays "". Input fields are passed in the order
  // kind, x, y, button, action, key, text.
  const std::vector<BuilderCase> cases = {
      {"hello without token", hello_message("pc-1", "10.0.0.5", "windows", std::nullopt),
       R"({"agent_version":"0.2.0","hostname":"pc-1","lan_ip":"10.0.0.5","os":"windows","os_family":"windows","token":null,"type":"hello"})"},
      {"hello with token on linux", hello_message("pc-1", "127.0.0.1", "linux", std::string("tok")),
       R"({"agent_version":"0.2.0","hostname":"pc-1","lan_ip":"127.0.0.1","os":"linux","os_family":"linux","token":"tok","type":"hello"})"},
      {"hello with empty token", hello_message("h", "1.2.3.4", "windows", std::string()),
       R"({"agent_version":"0.2.0","hostname":"h","lan_ip":"1.2.3.4","os":"windows","os_family":"windows","token":"","type":"hello"})"},
      {"heartbeat", heartbeat_message(), R"({"type":"heartbeat"})"},
      {"keepalive", keepalive_message("s1"), R"({"session_id":"s1","type":"keepalive"})"},
      {"auth accepted", auth_response_message(true, "s1"),
       R"({"accepted":true,"session_id":"s1","type":"auth_response"})"},
      {"auth refused", auth_response_message(false, ""),
       R"({"accepted":false,"session_id":"","type":"auth_response"})"},
      {"end", end_message("abc"), R"({"session_id":"abc","type":"end"})"},
      {"end without session", end_message(""), R"({"session_id":"","type":"end"})"},
      {"connect without password", connect_message("123456789", "Ana", false, ""),
       R"({"target":"123456789","technician":"Ana","type":"connect","view_only":false})"},
      {"connect with password", connect_message("123 456 789", "Técnico \"Zé\"", true, "s3nh@"),
       R"({"password":"s3nh@","target":"123 456 789","technician":"Técnico \"Zé\"","type":"connect","view_only":true})"},
      {"mouse move", input_message({"mouse", 412.0, 300.5, "left", "move", std::nullopt, std::nullopt}, "abc"),
       R"({"action":"move","button":"left","key":null,"kind":"mouse","session_id":"abc","text":null,"type":"input","x":412.0,"y":300.5})"},
      {"key press", input_message({"key", std::nullopt, std::nullopt, std::nullopt, "down", "a", std::nullopt}, "abc"),
       R"({"action":"down","button":null,"key":"a","kind":"key","session_id":"abc","text":null,"type":"input","x":null,"y":null})"},
      {"numbers: shortest round trip, zero, negative", input_message({"mouse", 0.1, -0.0, {}, {}, {}, "t"}, "s"),
       R"({"action":null,"button":null,"key":null,"kind":"mouse","session_id":"s","text":"t","type":"input","x":0.1,"y":-0.0})"},
      {"non-finite numbers", input_message({"mouse", nan, -inf, {}, {}, {}, {}}, "s"),
       R"({"action":null,"button":null,"key":null,"kind":"mouse","session_id":"s","text":null,"type":"input","x":null,"y":null})"},
      {"bytes that are not UTF-8", end_message(std::string("a\xff")),
       "{\"session_id\":\"a\xEF\xBF\xBD\",\"type\":\"end\"}"},
  };
  // The case name is printed with any mismatch so the failing builder can be found.
  for (const auto& c : cases) EXPECT_EQ(c.built, c.expected) << c.name;
}

TEST(RelayProtocolTest, InputNumbersReadBackToTheSameDouble) {
  // These values test shortest round-trip output: a small exponent, many digits, a value near the
  // top of the range, and a whole number that must still read back as a float.
  for (double x : {1e-7, 123456789.123, 1.0 / 3.0, 5e300, 1920.0}) {
    const auto parsed = nlohmann::json::parse(input_message({"mouse", x, x, {}, {}, {}, {}}, "s"));
    EXPECT_EQ(parsed["x"].get<double>(), x);
    EXPECT_TRUE(parsed["x"].is_number_float());
  }
}

template <class T>
T agent_as(const std::string& text) {
  // When parsing fails or yields another alternative, both expectations fail and a
  // default-constructed T is returned, so the caller's remaining checks still run.
  auto parsed = parse_agent_message(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  EXPECT_TRUE(parsed && std::holds_alternative<T>(*parsed)) << text;
  return parsed && std::holds_alternative<T>(*parsed) ? std::get<T>(*parsed) : T{};
}

template <class T>
T console_as(const std::string& text) {
  // This is the same pattern as agent_as, applied to console-side messages.
  auto parsed = parse_console_message(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  EXPECT_TRUE(parsed && std::holds_alternative<T>(*parsed)) << text;
  return parsed && std::holds_alternative<T>(*parsed) ? std::get<T>(*parsed) : T{};
}

TEST(RelayProtocolTest, WelcomeDefaults) {
  struct Case {
    std::string text;
    std::optional<std::string> token;
    std::string device_id, varnolt_id, hostname;
  };
  // A missing or non-string member becomes an empty string, and a missing or non-string token
  // becomes nullopt, but a token of "" is kept as "".
  const std::vector<Case> cases = {
      {R"({"type":"welcome","token":"T","device_id":"d","varnolt_id":"123456789","hostname":"h"})", "T", "d",
       "123456789", "h"},
      {R"({"type":"welcome"})", std::nullopt, "", "", ""},
      {R"({"type":"welcome","token":""})", "", "", "", ""},
      {R"({"type":"welcome","token":5,"device_id":null,"varnolt_id":123456789,"hostname":["h"]})", std::nullopt, "", "",
       ""},
  };
  for (const auto& c : cases) {
    const Welcome w = agent_as<Welcome>(c.text);
    EXPECT_EQ(w.token, c.token) << c.text;
    EXPECT_EQ(w.device_id, c.device_id) << c.text;
    EXPECT_EQ(w.varnolt_id, c.varnolt_id) << c.text;
    EXPECT_EQ(w.hostname, c.hostname) << c.text;
  }
}

TEST(RelayProtocolTest, SessionRequestDefaults) {
  struct Case {
    std::string text;
    std::string session_id, technician;
    bool view_only;
    std::optional<std::string> password;
  };
  // A technician that is missing or not a string becomes "Técnico", while "" is kept. A password
  // of "" becomes nullopt. view_only is true only for the boolean true, not for "true" or 1.
  const std::vector<Case> cases = {
      {R"({"type":"session_request","session_id":"s","technician":"Ana","view_only":true,"password":"pw"})", "s", "Ana",
       true, "pw"},
      {R"({"type":"session_request"})", "", "Técnico", false, std::nullopt},
      {R"({"type":"session_request","technician":"","password":""})", "", "", false, std::nullopt},
      {R"({"type":"session_request","session_id":7,"technician":null,"view_only":"true","password":1})", "", "Técnico",
       false, std::nullopt},
      {R"({"type":"session_request","view_only":1})", "", "Técnico", false, std::nullopt},
      {R"({"type":"session_request","view_only":false})", "", "Técnico", false, std::nullopt},
  };
  for (const auto& c : cases) {
    const SessionRequest r = agent_as<SessionRequest>(c.text);
    EXPECT_EQ(r.session_id, c.session_id) << c.text;
    EXPECT_EQ(r.technician, c.technician) << c.text;
    EXPECT_EQ(r.view_only, c.view_only) << c.text;
    EXPECT_EQ(r.password, c.password) << c.text;
  }
}

TEST(RelayProtocolTest, SessionEndedAndInputForTheAgent) {
  // The reason defaults to "Sessão encerrada." when missing or not a string; an empty string is
  // kept.
  EXPECT_EQ(agent_as<SessionEnded>(R"({"type":"session_ended"})").reason, "Sessão encerrada.");
  EXPECT_EQ(agent_as<SessionEnded>(R"({"type":"session_ended","reason":""})").reason, "");
  EXPECT_EQ(agent_as<SessionEnded>(R"({"type":"session_ended","reason":3})").reason, "Sessão encerrada.");
  EXPECT_EQ(agent_as<SessionEnded>(R"({"type":"session_ended","reason":"Fim"})").reason, "Fim");

  const std::string input = R"({"type":"input","kind":"mouse","x":1.5,"y":2,"extra":[1]})";
  // InputReceived keeps the whole parsed object, including members it does not know, such as
  // "extra".
  EXPECT_EQ(agent_as<InputReceived>(input).message, nlohmann::json::parse(input));
}

TEST(RelayProtocolTest, ConsoleMessages) {
  const SessionReady ready =
      console_as<SessionReady>(R"({"type":"session_ready","session_id":"s","hostname":"h","varnolt_id":42})");
  EXPECT_EQ(ready.session_id, "s");
  EXPECT_EQ(ready.session_id_value, "s");
  EXPECT_EQ(ready.hostname, "h");
  EXPECT_EQ(ready.varnolt_id, 42);

  const SessionReady bare = console_as<SessionReady>(R"({"type":"session_ready","session_id":9})");
  EXPECT_EQ(bare.session_id, std::nullopt);
  EXPECT_EQ(bare.session_id_value, 9);
  EXPECT_TRUE(bare.hostname.is_null());
  EXPECT_TRUE(bare.varnolt_id.is_null());

  struct FailureCase {
    std::string members;
    std::string reason;
  };
  // A string reason wins even when empty; otherwise a string message is used; otherwise the text
  // is "Falha na sessão". Both session_denied and error follow this rule.
  const std::vector<FailureCase> failures = {
      {R"("reason":"r","message":"m")", "r"},
      {R"("reason":"","message":"m")", ""},
      {R"("reason":5,"message":"m")", "m"},
      {R"("message":"")", ""},
      {R"("reason":null,"message":false)", "Falha na sessão"},
      {R"("x":1)", "Falha na sessão"},
  };
  for (const auto& f : failures) {
    EXPECT_EQ(console_as<SessionDenied>(R"({"type":"session_denied",)" + f.members + "}").reason, f.reason)
        << f.members;
    EXPECT_EQ(console_as<RelayError>(R"({"type":"error",)" + f.members + "}").reason, f.reason) << f.members;
  }

  EXPECT_EQ(console_as<SessionEnded>(R"({"type":"session_ended","reason":""})").reason, "");
  // An object as reason is not a string, so the default text is used.
  EXPECT_EQ(console_as<SessionEnded>(R"({"type":"session_ended","reason":{}})").reason, "Sessão encerrada.");

  // Frame members are kept as raw JSON, so a string width passes through and a missing height is
  // null.
  const JsonFrame frame = console_as<JsonFrame>(R"({"type":"frame","width":"w","jpeg_b64":"QUJD"})");
  EXPECT_EQ(frame.width, "w");
  EXPECT_TRUE(frame.height.is_null());
  EXPECT_EQ(frame.jpeg_b64, "QUJD");

  console_as<Keepalive>(R"({"type":"keepalive"})");
}

TEST(RelayProtocolTest, IgnoredMessages) {
  // Agent-side rejections include console-only types, a type with different case or a trailing
  // space, truncated JSON, and invalid UTF-8 inside a string. The length 29 is 24 bytes of JSON
  // plus "\0junk", so the NUL and the junk stay in the text rather than ending it.
  const std::vector<std::string> agent_ignored = {
      "",
      "not json",
      R"({"type":5})",
      R"({"type":null})",
      R"({"kind":"welcome"})",
      R"(["welcome"])",
      R"("welcome")",
      R"({"type":"Welcome"})",
      R"({"type":"welcome "})",
      R"({"type":"session_ready"})",
      R"({"type":"keepalive"})",
      R"({"type":"welcome")",
      "{\"type\":\"welcome\",\"token\":\"\xff\"}",
      std::string(R"({"type":"session_ended"})"
                  "\0junk",
                  29),
  };
  for (const auto& t : agent_ignored) EXPECT_FALSE(parse_agent_message(t).has_value()) << t;

  // "null" is valid JSON but not an object. Text after a complete object is rejected, and 25
  // counts 20 bytes of JSON plus "\0junk".
  const std::vector<std::string> console_ignored = {
      "",
      "null",
      R"({"type":[]})",
      R"({"type":"welcome"})",
      R"({"type":"session_request"})",
      R"({"type":"input"})",
      R"({"type":"frame"} trailing)",
      std::string(R"({"type":"keepalive"})"
                  "\0junk",
                  25),
  };
  for (const auto& t : console_ignored) EXPECT_FALSE(parse_console_message(t).has_value()) << t;
}

TEST(RelayProtocolTest, DeepNestingIsDroppedWithoutCrash) {
  // At 100000 levels, parse_relay_json returns null instead of recursing through the whole input.
  const std::string deep_open(100000, '[');
  const std::string deep_object = R"({"type":"input","x":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  for (const std::string& text : {deep_open, deep_object, std::string(100000, '{')}) {
    EXPECT_TRUE(parse_relay_json(text).is_null());
    EXPECT_FALSE(parse_agent_message(text).has_value());
    EXPECT_FALSE(parse_console_message(text).has_value());
  }

  // Up to the limit a message reads normally; brackets inside strings do not count.
  auto nested = [](int depth) {
    // The outer object is one level and depth - 1 arrays add the rest, so nested(n) has exactly n
    // levels: the limit passes and one more fails.
    return R"({"type":"input","x":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
  };
  EXPECT_TRUE(parse_agent_message(nested(kMaxRelayJsonDepth)).has_value());
  EXPECT_FALSE(parse_agent_message(nested(kMaxRelayJsonDepth + 1)).has_value());
  // The 1000 brackets and the escaped quote sit inside a string, so they do not count toward
  // depth, and \" reads back as a quote.
  const std::string brackets_in_text = R"({"type":"session_ended","reason":")" + std::string(1000, '[') + R"(\"[["})";
  EXPECT_EQ(agent_as<SessionEnded>(brackets_in_text).reason, std::string(1000, '[') + "\"[[");
}

}  // namespace
}  // namespace varnolt
