#pragma once

#include <webkit2/webkit2.h>

#include <atomic>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "shell/command_bridge.h"

namespace varnolt::webview {

// The answer channel of one page call, over WebKit's script-message reply. resolve and reject
// may come from any thread; the first one wins and is sent on the main thread. Dropped
// unanswered, it rejects the call. It holds a reference to the reply and to the JavaScriptCore
// context that answers are made in, and releases both on the main thread. Made on the main
// thread.
class PendingReply : public PageReply, public std::enable_shared_from_this<PendingReply> {
 public:
  PendingReply(WebKitScriptMessageReply* reply, JSCContext* jsc);
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
  ~PendingReply() override;

  void set_command(std::string command) override { command_ = std::move(command); }
  // The answer travels as JSON text, made on the calling thread; the page's transport parses
  // it, so objects keep their member order (the webview's own value passing does not).
  void resolve(const nlohmann::ordered_json& value) override;
  // Rejects with the value itself: the page's promise rejects with that JSON value.
  void reject(const nlohmann::json& value) override;

 private:
  void answer(bool ok, std::string text);

  WebKitScriptMessageReply* reply_;
  JSCContext* jsc_;
  std::string command_;
  std::atomic<bool> answered_ = false;
};

}  // namespace varnolt::webview
