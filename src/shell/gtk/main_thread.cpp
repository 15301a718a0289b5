/*
 * Hands closures to the GTK main thread through GLib idle sources, and tells whether the caller is
 * that thread.
 */
#include "shell/gtk/main_thread.h"

#include <glib.h>

#include <utility>

#include "shell/gtk/tsan_handoff.h"

namespace varnolt::webview {

void post_to_main(std::function<void()> fn) {
  // The closure stays on the heap until GLib's destroy notify deletes it, after its single run
  // (G_SOURCE_REMOVE) or when the source is dropped unrun.
  auto* work = new std::function<void()>(std::move(fn));
  tsan_release(work);
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        tsan_acquire(data);
        try {
          (*static_cast<std::function<void()>*>(data))();
        } catch (...) {
          // A failed delivery is ignored.
        }
        return G_SOURCE_REMOVE;
      },
      work,
      [](gpointer data) {
        tsan_acquire(data);
        delete static_cast<std::function<void()>*>(data);
      });
}

bool on_main_thread() { return g_main_context_is_owner(g_main_context_default()); }

}  // namespace varnolt::webview
