#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace varnolt {

// The per-user folder: "varnolt" under the XDG config home, or under "." when there is none.
// Each path call creates the folder first (errors ignored).
std::filesystem::path per_user_folder();
std::filesystem::path device_token_path();
std::filesystem::path access_file_path();
std::filesystem::path server_url_path();

// server.url trimmed; none when it is missing, not UTF-8 or only white space.
std::optional<std::string> read_server_url();
// The stored token (protected or plain form), trimmed; none when missing, unreadable or empty.
std::optional<std::string> read_device_token();
// Stores the token protected; no failure reaches the caller, and a failed write keeps the old file.
void save_device_token(const std::string& token);

// What a device.token file's bytes give as token.
std::optional<std::string> device_token_from_bytes(std::string_view bytes);

}  // namespace varnolt
