#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/app_handle.h"
#include "core/app_state.h"
#include "shell/application.h"
#include "shell/listener_registry.h"
#include "shell/page_permissions.h"

namespace varnolt::webview {

// The answer channel of one page call. resolve and reject are safe from any thread; the first
// answer wins and later ones are dropped. A reply released unanswered rejects its call with
// no_answer_text of the command last named by set_command.
class PageReply {
 public:
  virtual ~PageReply() = default;
  // Names the call's command; called on the GTK main thread before the call is handed on.
  virtual void set_command(std::string command) = 0;
  // Resolves with the value; its members keep their order.
  virtual void resolve(const nlohmann::ordered_json& value) = 0;
  // Rejects with the value itself (a JSON text for a text).
  virtual void reject(const nlohmann::json& value) = 0;
};

// The rejection text of a call whose reply was released unanswered.
std::string no_answer_text(std::string_view command);

// A fresh token for the page's transport: 32 lower-case hexadecimal digits of random bits.
std::string make_bridge_token();

// The page's calls, from the posted envelope {token, message: {cmd, args}} to an answer:
// checks that the call comes from the program's own top document (the token and the document's
// origin), checks the {cmd, args} shape, carries out the granted shell commands on the
// listener registry and hands the program's own commands to the command handler. Every
// refusal rejects the call's reply; nothing throws out of receive but what the handler throws
// that is not a std::exception. Used on the GTK main thread only.
class CommandBridge {
 public:
  // listeners must outlive the bridge. app and state go into every Invocation.
  CommandBridge(std::string token, PagePermissions permissions, ListenerRegistry& listeners, CommandHandler handler,
                std::shared_ptr<AppHandle> app, std::shared_ptr<AppState> state);

  // The token that the top document's transport adds to each call.
  const std::string& token() const { return token_; }

  // One posted message. envelope_json is the JSON text of the posted value (empty when the
  // value has none); own_top_document tells whether the window shows a document of the page's
  // own origin. The call is answered through reply, now or later (the handler may keep it).
  void receive(std::string_view envelope_json, bool own_top_document, const std::shared_ptr<PageReply>& reply);

 private:
  void shell_command(const std::string& key, const nlohmann::json& args, PageReply& reply);

  std::string token_;
  PagePermissions permissions_;
  ListenerRegistry& listeners_;
  CommandHandler handler_;
  std::shared_ptr<AppHandle> app_;
  std::shared_ptr<AppState> state_;
};

}  // namespace varnolt::webview
