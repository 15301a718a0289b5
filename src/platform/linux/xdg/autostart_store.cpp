#include "platform/autostart_store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "base/file_io.h"
#include "base/private_file.h"
#include "base/unicode_text.h"
#include "platform/linux/xdg/desktop_entry.h"
#include "platform/user_folders.h"

namespace varnolt {

std::optional<std::filesystem::path> autostart_entry_path() {
  auto base = user_config_home();
  if (!base) return std::nullopt;
  return *base / "autostart" / "varnolt.desktop";
}

namespace {

bool is_executable_file(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// A program named without a folder is looked up in PATH, as the session's launcher does.
bool program_can_start(const std::string& program) {
  if (program.empty()) return false;
  if (program.find('/') != std::string::npos) return is_executable_file(program);
  const char* search = std::getenv("PATH");
  std::string_view rest = search ? search : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    const std::size_t colon = rest.find(':');
    const std::string_view folder = rest.substr(0, colon);
    if (!folder.empty() && is_executable_file(std::filesystem::path(folder) / program)) return true;
    if (colon == std::string_view::npos) return false;
    rest.remove_prefix(colon + 1);
  }
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<std::string> desktop_exec_program(std::string_view exec) {
  // The string-value escapes first, then the quoting of the command line.
  std::string line;
  for (std::size_t i = 0; i < exec.size(); ++i) {
    if (exec[i] != '\\' || i + 1 == exec.size()) {
      line += exec[i];
      continue;
    }
    switch (exec[++i]) {
      case 's':
        line += ' ';
        break;
      case 'n':
        line += '\n';
        break;
      case 't':
        line += '\t';
        break;
      case 'r':
        line += '\r';
        break;
      default:
        line += exec[i];
    }
  }
  std::string program;
  std::size_t i = 0;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  if (i < line.size() && line[i] == '"') {
    for (++i;; ++i) {
      if (i == line.size()) return std::nullopt;
      if (line[i] == '"') break;
      if (line[i] == '\\' && i + 1 < line.size()) ++i;
      program += line[i];
    }
  } else {
    for (; i < line.size() && line[i] != ' ' && line[i] != '\t'; ++i) program += line[i];
  }
  std::string unescaped;
  for (std::size_t k = 0; k < program.size(); ++k) {
    if (program[k] == '%' && k + 1 < program.size() && program[k + 1] == '%') ++k;
    unescaped += program[k];
  }
  if (unescaped.empty()) return std::nullopt;
  return unescaped;
}

bool autostart_entry_can_start() {
  auto path = autostart_entry_path();
  if (!path) return false;
  auto content = read_file_bytes(*path, kUserFileMaxBytes);
  // The launcher takes only UTF-8 entries.
  if (!content || !is_valid_utf8(*content)) return false;
  bool in_main_group = false;
  std::optional<std::string> program;
  std::string_view rest = *content;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = trim_blanks(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    if (line.starts_with('[')) {
      in_main_group = line == "[Desktop Entry]";
      continue;
    }
    const std::size_t equals = line.find('=');
    if (!in_main_group || equals == std::string_view::npos) continue;
    const std::string_view key = trim_blanks(line.substr(0, equals));
    const std::string_view value = trim_blanks(line.substr(equals + 1));
    if (key == "Hidden" && value == "true") return false;
    if (key == "Exec" && !program) program = desktop_exec_program(value);
  }
  // The launcher looks for the program before it undoes "%%", and refuses any other "%".
  return program && program->find('%') == std::string::npos && program_can_start(*program);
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
  if (std::error_code error = make_private_folder(path->parent_path())) return error;
  const std::string entry =
      "[Desktop Entry]\nType=Application\nName=Varnolt\nExec=" + desktop_exec_value(program) + "\n";
  return replace_file(*path, entry);
}

std::error_code remove_autostart_entry_file() {
  auto path = autostart_entry_path();
  if (!path) return std::make_error_code(std::errc::no_such_file_or_directory);
  const std::error_code error = remove_file(*path);
  return error == std::errc::no_such_file_or_directory ? std::error_code() : error;
}

}  // namespace varnolt
