#pragma once

#include <gio/gio.h>
#include <webkit2/webkit2.h>

#include "shell/file_provider.h"

namespace varnolt::webview {

// Answers one request of the page's URI scheme with the file at its path, or with a
// not-found error when there is none. On the main thread, inside WebKit's scheme callback.
void serve_page_file(WebKitURISchemeRequest* request, const FileProvider& files);

// Finishes a scheme request with a GIO error of that code and text.
void fail_page_request(WebKitURISchemeRequest* request, GIOErrorEnum code, const char* text);

}  // namespace varnolt::webview
