#include "shell/bridge_script.h"

#include <nlohmann/json.hpp>

namespace varnolt::webview {
namespace {

void replace_all(std::string& text, std::string_view placeholder, const std::string& value) {
  for (auto at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at + value.size()))
    text.replace(at, placeholder.size(), value);
}

}  // namespace

std::string bridge_script(std::string_view token, std::string_view page_url) {
  std::string script(bridge_script_source());
  replace_all(script, "__VARNOLT_PAGE_URL__", nlohmann::json(page_url).dump());
  replace_all(script, "__VARNOLT_HANDLER_NAME__", nlohmann::json(kScriptHandlerName).dump());
  replace_all(script, "__VARNOLT_TOKEN__", nlohmann::json(token).dump());
  return script;
}

}  // namespace varnolt::webview
