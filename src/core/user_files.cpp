/*
 * Locates the program's per-user files and reads them, and stores the device token. Each file has
 * a fixed name in the per-user folder. Reads go through read_private_file with a size cap, and
 * give text only when it is valid UTF-8 and not blank once trimmed. A stored token may be in
 * protected or plain form, while saving always writes the protected form.
 */
#include "core/user_files.h"

#include "base/file_io.h"
#include "base/private_file.h"
#include "base/unicode_text.h"
#include "base/warn_once.h"
#include "platform/data_protection.h"
#include "platform/user_folders.h"

namespace varnolt {
namespace {

std::optional<std::filesystem::path> file_in_folder(std::string_view name) {
  auto folder = per_user_folder();
  // Without a folder every path is none, so every read gives none and saving fails.
  if (!folder) return std::nullopt;
  return *folder / name;
}

// Valid UTF-8, trimmed, not empty.
std::optional<std::string> trimmed_text(std::string_view bytes) {
  if (!is_valid_utf8(bytes)) return std::nullopt;
  const std::string_view trimmed = trim_white_space(bytes);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace

std::optional<std::filesystem::path> per_user_folder() {
  auto folder = varnolt_user_folder();
  // A failed creation is ignored here; the later read or write fails on its own.
  if (folder) (void)make_private_folder(*folder);
  return folder;
}

std::optional<std::filesystem::path> device_token_path() { return file_in_folder("device.token"); }
std::optional<std::filesystem::path> access_file_path() { return file_in_folder("access.json"); }
std::optional<std::filesystem::path> server_url_path() { return file_in_folder("server.url"); }

std::optional<std::string> read_per_user_file(const std::optional<std::filesystem::path>& path) {
  if (!path) return std::nullopt;
  return read_private_file(*path, kUserFileMaxBytes);
}

std::optional<std::string> read_server_url() {
  auto bytes = read_per_user_file(server_url_path());
  if (!bytes) return std::nullopt;
  return trimmed_text(*bytes);
}

std::optional<std::string> device_token_from_bytes(std::string_view bytes) {
  // Bytes without the protection marker are taken as a plain token. A protected form that no key
  // opens gives none, never the raw bytes.
  if (!is_protected_form(bytes)) return trimmed_text(bytes);
  auto plain = unprotect_for_user(bytes);
  if (!plain) return std::nullopt;
  return trimmed_text(*plain);
}

std::optional<std::string> read_device_token() {
  auto bytes = read_per_user_file(device_token_path());
  if (!bytes) return std::nullopt;
  return device_token_from_bytes(*bytes);
}

bool save_device_token(const std::string& token) {
  const auto path = device_token_path();
  auto protected_bytes = protect_for_user(token);
  // The key is tried before the path, so when both are missing the warning names the key.
  if (!protected_bytes) {
    warn_once("varnolt: the device token cannot be stored: no protection key can be kept");
    return false;
  }
  if (!path) {
    warn_once("varnolt: the device token cannot be stored: the user has no home folder");
    return false;
  }
  // replace_file reports through an error_code; a nonzero code fails the save with its message.
  if (const std::error_code error = replace_file(*path, *protected_bytes)) {
    warn_once("varnolt: the device token cannot be stored: " + error.message());
    return false;
  }
  return true;
}

}  // namespace varnolt
