#include "shell/page_permissions.h"

namespace varnolt {
namespace {

constexpr ShellCommand kCoreDefault[] = {
    // app (8)
    {"app", "bundle_type", false},
    {"app", "identifier", false},
    {"app", "name", false},
    {"app", "register_listener", false},
    {"app", "remove_listener", false},
    {"app", "supports_multiple_windows", false},
    {"app", "version", false},
    {"app", "shell_version", false},
    // event (4)
    {"event", "emit", false},
    {"event", "emit_to", false},
    {"event", "listen", true},
    {"event", "unlisten", true},
    // image (5)
    {"image", "from_bytes", false},
    {"image", "from_path", false},
    {"image", "new", false},
    {"image", "rgba", false},
    {"image", "size", false},
    // menu (22)
    {"menu", "append", false},
    {"menu", "create_default", false},
    {"menu", "get", false},
    {"menu", "insert", false},
    {"menu", "is_checked", false},
    {"menu", "is_enabled", false},
    {"menu", "items", false},
    {"menu", "new", false},
    {"menu", "popup", false},
    {"menu", "prepend", false},
    {"menu", "remove", false},
    {"menu", "remove_at", false},
    {"menu", "set_accelerator", false},
    {"menu", "set_as_app_menu", false},
    {"menu", "set_as_help_menu_for_nsapp", false},
    {"menu", "set_as_window_menu", false},
    {"menu", "set_as_windows_menu_for_nsapp", false},
    {"menu", "set_checked", false},
    {"menu", "set_enabled", false},
    {"menu", "set_icon", false},
    {"menu", "set_text", false},
    {"menu", "text", false},
    // path (8)
    {"path", "basename", false},
    {"path", "dirname", false},
    {"path", "extname", false},
    {"path", "is_absolute", false},
    {"path", "join", false},
    {"path", "normalize", false},
    {"path", "resolve", false},
    {"path", "resolve_directory", false},
    // resources (1)
    {"resources", "close", false},
    // tray (12)
    {"tray", "get_by_id", false},
    {"tray", "new", false},
    {"tray", "remove_by_id", false},
    {"tray", "set_icon", false},
    {"tray", "set_icon_as_template", false},
    {"tray", "set_icon_with_as_template", false},
    {"tray", "set_menu", false},
    {"tray", "set_show_menu_on_left_click", false},
    {"tray", "set_temp_dir_path", false},
    {"tray", "set_title", false},
    {"tray", "set_tooltip", false},
    {"tray", "set_visible", false},
    // webview (4)
    {"webview", "get_all_webviews", false},
    {"webview", "internal_toggle_devtools", false},
    {"webview", "webview_position", false},
    {"webview", "webview_size", false},
    // window (28)
    {"window", "activity_name", false},
    {"window", "available_monitors", false},
    {"window", "current_monitor", false},
    {"window", "cursor_position", false},
    {"window", "get_all_windows", false},
    {"window", "inner_position", false},
    {"window", "inner_size", false},
    {"window", "internal_toggle_maximize", false},
    {"window", "is_always_on_top", false},
    {"window", "is_closable", false},
    {"window", "is_decorated", false},
    {"window", "is_enabled", false},
    {"window", "is_focused", false},
    {"window", "is_fullscreen", false},
    {"window", "is_maximizable", false},
    {"window", "is_maximized", false},
    {"window", "is_minimizable", false},
    {"window", "is_minimized", false},
    {"window", "is_resizable", false},
    {"window", "is_visible", false},
    {"window", "monitor_from_point", false},
    {"window", "outer_position", false},
    {"window", "outer_size", false},
    {"window", "primary_monitor", false},
    {"window", "scale_factor", false},
    {"window", "scene_identifier", false},
    {"window", "theme", false},
    {"window", "title", false},
};

}  // namespace

std::span<const ShellCommand> core_default_commands() { return kCoreDefault; }

PagePermissions resolve_page_permissions() {
  PagePermissions permissions;
  for (const ShellCommand& c : kCoreDefault)
    if (c.implemented) permissions.granted.insert("plugin:" + std::string(c.plugin) + "|" + std::string(c.command));
  return permissions;
}

bool is_shell_command(std::string_view name) { return name.starts_with("plugin:"); }

std::string PagePermissions::refusal_text(std::string_view key) const {
  std::string text = std::string(key) + " not allowed on window " + window + ": it is granted only";
  const char* sep = " ";
  for (const std::string& g : granted) {
    text += sep + g;
    sep = ", ";
  }
  return text;
}

}  // namespace varnolt
