#include "shell/app_context.h"

#include <charconv>
#include <stdexcept>

#include <boost/url/parse.hpp>

#include "shell/window_icon.h"

namespace varnolt {
namespace {

// The application's fixed values.
constexpr std::string_view kProductName = "Varnolt";
constexpr std::string_view kVersion = VARNOLT_VERSION;
constexpr std::string_view kIdentifier = "app.varnolt.desktop";

WindowConfig main_window() {
  WindowConfig w;
  w.label = "main";
  w.title = std::string(kProductName);
  w.width = 1280;
  w.height = 800;
  w.min_width = 960;
  w.min_height = 640;
  return w;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
  unsigned parts[3];
  const char* p = text.data();
  const char* end = text.data() + text.size();
  for (int i = 0; i < 3; ++i) {
    if (i > 0) {
      if (p == end || *p != '.') return std::nullopt;
      ++p;
    }
    if (p == end || *p < '0' || *p > '9') return std::nullopt;
    if (*p == '0' && p + 1 != end && p[1] >= '0' && p[1] <= '9') return std::nullopt;  // no leading zero
    auto [next, ec] = std::from_chars(p, end, parts[i]);
    if (ec != std::errc()) return std::nullopt;
    p = next;
  }
  if (p != end) return std::nullopt;
  return SemVer{parts[0], parts[1], parts[2]};
}

bool same_origin(std::string_view uri, std::string_view page_url) {
  auto a = boost::urls::parse_uri(uri);
  auto b = boost::urls::parse_uri(page_url);
  if (!a || !b) return false;
  auto port = [](const boost::urls::url_view& u) {
    if (u.has_port()) return std::string(u.port());
    if (u.scheme_id() == boost::urls::scheme::http || u.scheme_id() == boost::urls::scheme::ws)
      return std::string("80");
    if (u.scheme_id() == boost::urls::scheme::https || u.scheme_id() == boost::urls::scheme::wss)
      return std::string("443");
    return std::string();
  };
  return lower(a->scheme()) == lower(b->scheme()) && a->has_authority() &&
         lower(a->encoded_host().decode()) == lower(b->encoded_host().decode()) && port(*a) == port(*b);
}

AppContext build_app_context(std::span<const EmbeddedFile> files) {
  auto version = parse_semver(kVersion);
  if (!version) throw std::runtime_error("the version text \"" + std::string(kVersion) + "\" does not parse");

  std::string page_url = std::string(kPageOrigin) + "/";
#ifdef VARNOLT_DEV_URL
  if (!boost::urls::parse_absolute_uri(VARNOLT_DEV_URL))
    throw std::runtime_error("the development server address \"" VARNOLT_DEV_URL "\" does not parse");
  page_url = VARNOLT_DEV_URL;
#endif

  return AppContext{
      .product_name = std::string(kProductName),
      .version = std::string(kVersion),
      .identifier = std::string(kIdentifier),
      .package = {.name = "varnolt-app",
                  .version = *version,
                  .description = "Varnolt desktop client",
                  .authors = "Varnolt"},
      .window = main_window(),
      .permissions = resolve_page_permissions(),
      .files = FileProvider(files),
      .icon_png = window_icon_png(),
      .page_url = std::move(page_url),
  };
}

}  // namespace varnolt
