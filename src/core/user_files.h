#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace varnolt {

// Paths in the per-user folder; each call creates the folder first (errors ignored).
std::filesystem::path device_token_path();
std::filesystem::path access_file_path();

std::optional<std::string> read_server_url();
std::optional<std::string> read_device_token();
// Stores the token protected; no failure reaches the caller.
void save_device_token(const std::string& token);

}  // namespace varnolt
