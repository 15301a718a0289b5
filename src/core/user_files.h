#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace varnolt {

// The page's status line when the relay's token could not be stored.
inline constexpr const char* kDeviceTokenNotStored =
    "Não foi possível guardar o token deste dispositivo: o Varnolt ID pode mudar no próximo início.";

// The per-user folder: "varnolt" under the XDG config home, created with mode 0700 when it is
// missing; none when the user has no home. Each path call creates the folder first (errors
// ignored: the read or write then fails on its own).
std::optional<std::filesystem::path> per_user_folder();
std::optional<std::filesystem::path> device_token_path();
std::optional<std::filesystem::path> access_file_path();
std::optional<std::filesystem::path> server_url_path();

// A file of the per-user folder, read only when only the user can have written it and its
// folder (otherwise it counts as absent, and standard error hears so once).
std::optional<std::string> read_per_user_file(const std::optional<std::filesystem::path>& path);

// server.url trimmed; none when it is missing, not UTF-8 or only white space.
std::optional<std::string> read_server_url();
// The stored token (protected or plain form), trimmed; none when missing, unreadable or empty.
std::optional<std::string> read_device_token();
// Stores the token protected. False when it could not be stored (standard error hears so once);
// a failed write keeps the old file.
bool save_device_token(const std::string& token);

// What a device.token file's bytes give as token.
std::optional<std::string> device_token_from_bytes(std::string_view bytes);

}  // namespace varnolt
