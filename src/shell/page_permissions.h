#pragma once

#include <set>
#include <span>
#include <string>
#include <string_view>

namespace varnolt {

// One command of the shell's core default permission set, keyed "plugin:<plugin>|<command>".
struct ShellCommand {
  std::string_view plugin;
  std::string_view command;
  // This shell carries the command out; the others of the set are refused.
  bool implemented;
};

// The 92 commands of the core default set (app, event, image, menu, path, resources, tray,
// webview, window), in plugin order.
std::span<const ShellCommand> core_default_commands();

// The page's grant for the window "main": the shell commands it may call. Only what the
// shell implements is granted (event listening); the program's own commands stand beside it.
struct PagePermissions {
  std::string window = "main";
  std::set<std::string, std::less<>> granted;

  bool allows(std::string_view key) const { return granted.contains(key); }
  // The rejection text for a shell command outside the grant.
  std::string refusal_text(std::string_view key) const;
};

PagePermissions resolve_page_permissions();

// A name of the shell's own command namespace ("plugin:...").
bool is_shell_command(std::string_view name);

}  // namespace varnolt
