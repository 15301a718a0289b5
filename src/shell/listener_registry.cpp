#include "shell/listener_registry.h"

#include <cctype>
#include <cstdint>
#include <utility>

#include "core/command_args.h"
#include "shell/page_json.h"

namespace varnolt::webview {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

std::uint32_t arg_u32(const json& args, std::string_view command, std::string_view key) {
  auto fail = [&](const std::string& why) {
    throw InvalidArgs("invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + why);
  };
  auto it = args.find(key);
  if (it == args.end()) fail("command " + std::string(command) + " missing required key " + std::string(key));
  if (!it->is_number_unsigned() || it->get<std::uint64_t>() > UINT32_MAX)
    fail("invalid type: " + std::string(it->type_name()) + ", expected u32");
  return it->get<std::uint32_t>();
}

}  // namespace

bool valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name)
    if (!(std::isalnum(c) || c == '-' || c == '/' || c == ':' || c == '_')) return false;
  return true;
}

std::uint32_t ListenerRegistry::listen(const json& args) {
  std::string event = arg_string(args, "listen", "event");
  if (!valid_event_name(event))
    throw InvalidArgs(
        "invalid args `event` for command `listen`: event names may hold only alphanumeric "
        "characters, `-`, `/`, `:` and `_`");
  auto target = args.find("target");
  if (target == args.end() || !target->is_object() || !target->contains("kind") || !(*target)["kind"].is_string())
    throw InvalidArgs("invalid args `target` for command `listen`: expected an object with a text `kind`");
  std::uint32_t handler = arg_u32(args, "listen", "handler");
  std::uint32_t id = next_event_id_++;
  listeners_.push_back({id, std::move(event), handler});
  return id;
}

void ListenerRegistry::unlisten(const json& args) {
  std::string event = arg_string(args, "unlisten", "event");
  std::uint32_t id = arg_u32(args, "unlisten", "eventId");
  std::erase_if(listeners_, [&](const Listener& l) { return l.id == id && l.event == event; });
}

void ListenerRegistry::clear() { listeners_.clear(); }

std::vector<std::string> ListenerRegistry::scripts_for(std::string_view event, const ordered_json& payload) const {
  std::vector<std::string> scripts;
  for (const Listener& listener : listeners_) {
    if (listener.event != event) continue;
    ordered_json detail = {{"event", event}, {"id", listener.id}, {"payload", payload}};
    scripts.push_back("window.__varnoltEvent(" + json(listener.handler).dump() + ", " + page_json_text(detail) + ");");
  }
  return scripts;
}

}  // namespace varnolt::webview
