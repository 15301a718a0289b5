#include "core/user_files.h"

#include "base/file_io.h"
#include "base/unicode_text.h"
#include "platform/data_protection.h"
#include "platform/user_folders.h"

namespace varnolt {
namespace {

std::filesystem::path file_in_folder(std::string_view name) { return per_user_folder() / name; }

// Valid UTF-8, trimmed, not empty.
std::optional<std::string> trimmed_text(std::string_view bytes) {
  if (!is_valid_utf8(bytes)) return std::nullopt;
  const std::string_view trimmed = trim_white_space(bytes);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace

std::filesystem::path per_user_folder() {
  const std::filesystem::path folder = user_config_home().value_or(".") / "varnolt";
  std::error_code ignored;
  std::filesystem::create_directories(folder, ignored);
  return folder;
}

std::filesystem::path device_token_path() { return file_in_folder("device.token"); }
std::filesystem::path access_file_path() { return file_in_folder("access.json"); }
std::filesystem::path server_url_path() { return file_in_folder("server.url"); }

std::optional<std::string> read_server_url() {
  auto bytes = read_file_bytes(server_url_path(), kUserFileMaxBytes);
  if (!bytes) return std::nullopt;
  return trimmed_text(*bytes);
}

std::optional<std::string> device_token_from_bytes(std::string_view bytes) {
  if (!is_protected_form(bytes)) return trimmed_text(bytes);
  auto plain = unprotect_for_user(bytes);
  if (!plain) return std::nullopt;
  return trimmed_text(*plain);
}

std::optional<std::string> read_device_token() {
  auto bytes = read_file_bytes(device_token_path(), kUserFileMaxBytes);
  if (!bytes) return std::nullopt;
  return device_token_from_bytes(*bytes);
}

void save_device_token(const std::string& token) {
  const std::filesystem::path path = device_token_path();
  auto protected_bytes = protect_for_user(token);
  if (!protected_bytes) return;
  (void)replace_file(path, *protected_bytes);
}

}  // namespace varnolt
