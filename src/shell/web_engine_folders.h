#pragma once

#include <filesystem>
#include <optional>

namespace varnolt::webview {

// Where the web engine keeps the page's data and its cache.
struct WebEngineFolders {
  std::filesystem::path data;
  std::filesystem::path cache;
};

// "varnolt" under the XDG data and cache homes, each created with mode 0700 (and the folders
// above it that are missing) before the engine writes into them; none when the user has no
// home or a folder cannot be made, and the engine then keeps nothing on disk.
std::optional<WebEngineFolders> web_engine_folders();

}  // namespace varnolt::webview
