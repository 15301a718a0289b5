#pragma once

#include <string>

namespace varnolt {

// The parts of a "ws://" or "wss://" URL that the WebSocket client needs.
struct WsUrl {
  bool secure = false;
  std::string host;          // name or address to resolve (an IPv6 address without brackets)
  std::string port;          // explicit port, else "80" or "443"
  std::string host_header;   // host as written in the URL, with ":port" when the URL has one
  std::string target;        // path and query; "/" when the URL has no path
  bool host_is_name = true;  // false for an IP address literal (no SNI then)
};

// Throws std::runtime_error for a URL that does not parse, has another scheme or has no host.
WsUrl parse_ws_url(const std::string& url);

}  // namespace varnolt
