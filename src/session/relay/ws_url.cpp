#include "session/relay/ws_url.h"

#include <charconv>
#include <stdexcept>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

namespace varnolt {

WsUrl parse_ws_url(const std::string& url) {
  auto parsed = boost::urls::parse_uri(url);
  if (parsed.has_error()) throw std::runtime_error("invalid URL \"" + url + "\": " + parsed.error().message());
  const boost::urls::url_view& u = *parsed;

  WsUrl out;
  if (u.scheme_id() == boost::urls::scheme::wss) {
    out.secure = true;
  } else if (u.scheme_id() != boost::urls::scheme::ws) {
    throw std::runtime_error("unsupported URL scheme \"" + std::string(u.scheme()) + "\" (ws or wss expected)");
  }

  out.host = u.host_address();
  if (out.host.empty()) throw std::runtime_error("URL without host: \"" + url + "\"");
  out.host_is_name = u.host_type() == boost::urls::host_type::name;

  const std::string port(u.port());
  if (port.empty()) {
    out.port = out.secure ? "443" : "80";
    out.host_header = u.encoded_host();
  } else {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535) {
      throw std::runtime_error("invalid port in URL \"" + url + "\"");
    }
    out.port = port;
    out.host_header = u.encoded_host_and_port();
  }

  out.target = u.encoded_target();
  if (out.target.empty() || out.target.front() == '?') {
    out.target.insert(0, "/");
  } else if (out.target.front() != '/') {
    throw std::runtime_error("invalid URL \"" + url + "\": the path must start with \"/\"");
  }
  return out;
}

}  // namespace varnolt
