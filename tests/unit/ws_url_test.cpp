/*
 * Checks parse_ws_url on ws and wss URLs. For each valid one it checks the secure flag, host,
 * port, Host header value, request target and whether the host is a name. It also checks that each
 * malformed or unsupported URL throws std::runtime_error.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "session/relay/ws_url.h"

namespace varnolt {
namespace {

TEST(WsUrlTest, PartsOfValidUrls) {
  struct Case {
    std::string url;
    bool secure;
    std::string host, port, host_header, target;
    bool host_is_name;
  };
  // Going by the cases: a missing or empty port defaults to 80 or 443. IPv6 brackets leave the
  // host but stay in the Host header, which carries the port only when it was given. An empty path
  // becomes "/", the query is kept and the fragment dropped. The scheme is matched without regard
  // to case, while the host keeps its case.
  const std::vector<Case> cases = {
      {"ws://relay.example/ws/agent", false, "relay.example", "80", "relay.example", "/ws/agent", true},
      {"wss://relay.example/ws/console", true, "relay.example", "443", "relay.example", "/ws/console", true},
      {"ws://127.0.0.1:8765/ws/agent", false, "127.0.0.1", "8765", "127.0.0.1:8765", "/ws/agent", false},
      {"wss://[::1]:9443/ws/agent", true, "::1", "9443", "[::1]:9443", "/ws/agent", false},
      {"ws://relay.example", false, "relay.example", "80", "relay.example", "/", true},
      {"ws://relay.example?q", false, "relay.example", "80", "relay.example", "/?q", true},
      {"ws://relay.example:/base/ws/agent?x=1#frag", false, "relay.example", "80", "relay.example",
       "/base/ws/agent?x=1", true},
      {"WSS://Relay.Example/ws/agent", true, "Relay.Example", "443", "Relay.Example", "/ws/agent", true},
  };
  for (const auto& c : cases) {
    const WsUrl u = parse_ws_url(c.url);
    EXPECT_EQ(u.secure, c.secure) << c.url;
    EXPECT_EQ(u.host, c.host) << c.url;
    EXPECT_EQ(u.port, c.port) << c.url;
    EXPECT_EQ(u.host_header, c.host_header) << c.url;
    EXPECT_EQ(u.target, c.target) << c.url;
    EXPECT_EQ(u.host_is_name, c.host_is_name) << c.url;
  }
}

TEST(WsUrlTest, RejectsWhatCannotBeOpened) {
  // These cover an empty URL, no scheme, another scheme, an empty host, port 0, a port above
  // 65535, non-digits in the port and a space in the host.
  for (const std::string url : {"", "relay.example/ws/agent", "https://relay.example/ws/agent", "ws://", "ws://h:0/",
                                "ws://h:65536/", "ws://h:12x/", "ws://a b/"}) {
    EXPECT_THROW(parse_ws_url(url), std::runtime_error) << url;
  }
}

}  // namespace
}  // namespace varnolt
