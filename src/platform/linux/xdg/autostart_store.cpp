#include "platform/autostart_store.h"

#include "base/file_io.h"
#include "platform/linux/xdg/desktop_entry.h"
#include "platform/user_folders.h"

namespace varnolt {

std::optional<std::filesystem::path> autostart_entry_path() {
  auto base = user_config_home();
  if (!base) return std::nullopt;
  return *base / "autostart" / "varnolt.desktop";
}

bool autostart_entry_exists() {
  auto path = autostart_entry_path();
  std::error_code ignored;
  return path && std::filesystem::exists(*path, ignored);
}

std::string desktop_exec_value(std::string_view program) {
  std::string quoted = "\"";
  for (char c : program) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';

  std::string value;
  for (char c : quoted) {
    switch (c) {
      case '\\':
        value += "\\\\";
        break;
      case '\n':
        value += "\\n";
        break;
      case '\t':
        value += "\\t";
        break;
      case '\r':
        value += "\\r";
        break;
      default:
        value += c;
    }
  }
  return value;
}

std::error_code write_autostart_entry_file(std::string_view program) {
  auto path = autostart_entry_path();
  if (!path) return std::make_error_code(std::errc::no_such_file_or_directory);
  std::error_code error;
  std::filesystem::create_directories(path->parent_path(), error);
  if (error) return error;
  const std::string entry =
      "[Desktop Entry]\nType=Application\nName=Varnolt\nExec=" + desktop_exec_value(program) + "\n";
  return replace_file(*path, entry);
}

std::error_code remove_autostart_entry_file() {
  auto path = autostart_entry_path();
  if (!path) return std::make_error_code(std::errc::no_such_file_or_directory);
  std::error_code error;
  std::filesystem::remove(*path, error);
  return error;
}

}  // namespace varnolt
