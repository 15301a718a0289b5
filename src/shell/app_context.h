#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "shell/embedded_files.h"
#include "shell/file_provider.h"
#include "shell/page_permissions.h"

namespace varnolt {

struct SemVer {
  unsigned major = 0;
  unsigned minor = 0;
  unsigned patch = 0;
  bool operator==(const SemVer&) const = default;
};

// "MAJOR.MINOR.PATCH" in decimal; nothing for any other text.
std::optional<SemVer> parse_semver(std::string_view text);

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string description;
  std::string authors;
};

// The one window. Settings not listed keep the toolkit's defaults.
struct WindowConfig {
  std::string label;
  std::string title;
  int width = 0;  // logical pixels
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  bool resizable = true;
  bool decorations = true;
};

// Everything the webview shell needs to open the window; built once, then read-only.
struct AppContext {
  std::string product_name;
  std::string version;
  std::string identifier;
  PackageInfo package;
  WindowConfig window;
  PagePermissions permissions;
  FileProvider files;
  // The window icon, a 256 x 256 RGBA picture stored as PNG.
  std::span<const unsigned char> icon_png;
  // Where the page comes from: the embedded files under "varnolt://localhost/", or the
  // development server when the build names one. Calls are accepted only from this origin.
  std::string page_url;
};

// Assembles the context from the build's fixed values and the table of embedded files.
// Throws std::runtime_error when a fixed value does not parse.
AppContext build_app_context(std::span<const EmbeddedFile> files);

// The URI scheme and host that serve the embedded files.
inline constexpr std::string_view kPageScheme = "varnolt";
inline constexpr std::string_view kPageOrigin = "varnolt://localhost";

// Whether a document address belongs to the origin (scheme, host and port) of page_url.
bool same_origin(std::string_view uri, std::string_view page_url);

}  // namespace varnolt
