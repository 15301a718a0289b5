/*
 * Carries one page call's answer back through WebKit's script-message reply. Answers become JSON
 * text on the caller's thread, and only the first is posted to the main thread. The destructor
 * rejects an unanswered call and drops the references there.
 */
#include "shell/gtk/pending_reply.h"

#include <utility>

#include "shell/gtk/g_owned.h"
#include "shell/gtk/main_thread.h"
#include "shell/page_json.h"

namespace varnolt::webview {

using nlohmann::json;
using nlohmann::ordered_json;

PendingReply::PendingReply(WebKitScriptMessageReply* reply, JSCContext* jsc)
    : reply_(webkit_script_message_reply_ref(reply)), jsc_(JSC_CONTEXT(g_object_ref(jsc))) {}

PendingReply::~PendingReply() {
  // The rejection text is built now, because the lambda may run after this object is gone.
  std::string unanswered = answered_ ? std::string() : json(no_answer_text(command_)).dump();
  auto finish = [reply = reply_, jsc = jsc_, unanswered = std::move(unanswered)] {
    if (!unanswered.empty()) webkit_script_message_reply_return_error_message(reply, unanswered.c_str());
    webkit_script_message_reply_unref(reply);
    g_object_unref(jsc);
  };
  if (on_main_thread()) {
    finish();
  } else {
    post_to_main(std::move(finish));
  }
}

void PendingReply::resolve(const ordered_json& value) { answer(true, page_json_text(value)); }

void PendingReply::reject(const json& value) { answer(false, page_json_text(value)); }

void PendingReply::answer(bool ok, std::string text) {
  // The first answer wins across threads; later ones return at once.
  if (answered_.exchange(true)) return;
  // shared_from_this keeps the reply alive until the posted answer has run, so the destructor's
  // release comes after it.
  post_to_main([self = shared_from_this(), ok, text = std::move(text)] {
    if (ok) {
      GRef<JSCValue> result(jsc_value_new_string(self->jsc_, text.c_str()));
      webkit_script_message_reply_return_value(self->reply_, result.get());
    } else {
      webkit_script_message_reply_return_error_message(self->reply_, text.c_str());
    }
  });
}

}  // namespace varnolt::webview
