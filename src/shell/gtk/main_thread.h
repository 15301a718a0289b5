#pragma once

#include <functional>

namespace varnolt::webview {

// Runs fn on the GTK main thread, always later (never inside the caller); whatever fn throws
// is dropped. Safe from any thread.
void post_to_main(std::function<void()> fn);

// Whether the calling thread owns GLib's default main context (the GTK main thread while it
// runs the window's event loop).
bool on_main_thread();

}  // namespace varnolt::webview
