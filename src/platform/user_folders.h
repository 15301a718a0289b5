#pragma once

#include <filesystem>
#include <optional>

namespace varnolt {

// The user's home: $HOME when it is an absolute path, else the home folder that the user
// database gives for the effective user; none without either (never the current folder).
std::optional<std::filesystem::path> user_home();
// $XDG_CONFIG_HOME when it is an absolute path, else <home>/.config; none without a home.
std::optional<std::filesystem::path> user_config_home();
// $XDG_DATA_HOME when it is an absolute path, else <home>/.local/share; none without a home.
std::optional<std::filesystem::path> user_data_home();
// $XDG_CACHE_HOME when it is an absolute path, else <home>/.cache; none without a home.
std::optional<std::filesystem::path> user_cache_home();

// The program's per-user folder: "varnolt" under the config home; none without a home.
std::optional<std::filesystem::path> varnolt_user_folder();

}  // namespace varnolt
