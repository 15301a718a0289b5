#pragma once

#include <filesystem>
#include <optional>

namespace varnolt {

// $XDG_CONFIG_HOME when it is an absolute path, else $HOME/.config; none without either.
std::optional<std::filesystem::path> user_config_home();
// $XDG_DATA_HOME when it is an absolute path, else $HOME/.local/share; none without either.
std::optional<std::filesystem::path> user_data_home();

}  // namespace varnolt
