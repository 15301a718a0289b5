#include "shell/command_bridge.h"

#include <cstdio>
#include <exception>
#include <random>
#include <utility>

#include "core/command_args.h"
#include "core/invocation.h"

namespace varnolt::webview {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr std::string_view kListen = "plugin:event|listen";
constexpr std::string_view kUnlisten = "plugin:event|unlisten";

}  // namespace

std::string no_answer_text(std::string_view command) { return "command " + std::string(command) + " gave no answer"; }

std::string make_bridge_token() {
  std::random_device random;
  std::string token;
  for (int i = 0; i < 4; ++i) {
    char part[9];
    std::snprintf(part, sizeof part, "%08x", static_cast<unsigned>(random()));
    token += part;
  }
  return token;
}

CommandBridge::CommandBridge(std::string token, PagePermissions permissions, ListenerRegistry& listeners,
                             CommandHandler handler, std::shared_ptr<AppHandle> app, std::shared_ptr<AppState> state)
    : token_(std::move(token)),
      permissions_(std::move(permissions)),
      listeners_(listeners),
      handler_(std::move(handler)),
      app_(std::move(app)),
      state_(std::move(state)) {}

void CommandBridge::receive(std::string_view envelope_json, bool own_top_document,
                            const std::shared_ptr<PageReply>& reply) {
  json envelope = json::parse(envelope_json, nullptr, false);

  // Documents in frames run in windows of their own and never see the token.
  bool from_top_document = envelope.is_object() && envelope.value("token", json()) == json(token_);
  if (!from_top_document || !own_top_document) {
    reply->reject("commands may be called only by the program's own page");
    return;
  }
  const json& message = envelope.value("message", json());
  if (!message.is_object() || !message.contains("cmd") || !message["cmd"].is_string()) {
    reply->reject("a command call is an object {cmd, args} with the command's name in cmd");
    return;
  }
  std::string command = message["cmd"].get<std::string>();
  reply->set_command(command);
  json args = message.value("args", json::object());
  if (args.is_null()) args = json::object();
  if (!args.is_object()) {
    reply->reject("invalid args for command `" + command + "`: expected an object");
    return;
  }

  if (is_shell_command(command)) {
    shell_command(command, args, *reply);
    return;
  }
  Invocation invocation{
      .command = command,
      .args = std::move(args),
      .resolve = [reply](const ordered_json& v) { reply->resolve(v); },
      .reject = [reply](const json& v) { reply->reject(v); },
      .app = app_,
      .state = state_,
  };
  try {
    if (!handler_ || !handler_(std::move(invocation))) reply->reject("command " + command + " not found");
  } catch (const std::exception& e) {
    reply->reject(std::string(e.what()));
  }
}

void CommandBridge::shell_command(const std::string& key, const json& args, PageReply& reply) {
  if (!permissions_.allows(key)) {
    reply.reject(permissions_.refusal_text(key));
    return;
  }
  try {
    if (key == kListen) {
      reply.resolve(listeners_.listen(args));
    } else if (key == kUnlisten) {
      listeners_.unlisten(args);
      reply.resolve(nullptr);
    } else {
      reply.reject(permissions_.refusal_text(key));
    }
  } catch (const InvalidArgs& e) {
    reply.reject(std::string(e.what()));
  }
}

}  // namespace varnolt::webview
