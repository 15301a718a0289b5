#include "shell/web_engine_folders.h"

#include "base/private_file.h"
#include "platform/user_folders.h"

namespace varnolt::webview {

std::optional<WebEngineFolders> web_engine_folders() {
  const auto data_home = user_data_home();
  const auto cache_home = user_cache_home();
  if (!data_home || !cache_home) return std::nullopt;
  WebEngineFolders folders{*data_home / "varnolt", *cache_home / "varnolt"};
  if (make_private_folder(folders.data) || make_private_folder(folders.cache)) return std::nullopt;
  return folders;
}

}  // namespace varnolt::webview
