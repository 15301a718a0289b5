/*
 * Answers WebKit's URI-scheme requests from the FileProvider: a served file becomes an in-memory
 * stream response with its MIME type, and a miss finishes the request with a GIO not-found error.
 */
#include "shell/gtk/page_scheme.h"

#include "shell/gtk/g_owned.h"

namespace varnolt::webview {

void fail_page_request(WebKitURISchemeRequest* request, GIOErrorEnum code, const char* text) {
  GOwned<GError, g_error_free> error(g_error_new_literal(G_IO_ERROR, code, text));
  webkit_uri_scheme_request_finish_error(request, error.get());
}

void serve_page_file(WebKitURISchemeRequest* request, const FileProvider& files) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  // A null path is served as empty, which serve turns into index.html.
  auto served = files.serve(path ? path : "");
  if (!served) {
    fail_page_request(request, G_IO_ERROR_NOT_FOUND, "the page file is missing");
    return;
  }
  // g_bytes_new copies the data, so the stream does not depend on the local served string.
  GOwned<GBytes, g_bytes_unref> bytes(g_bytes_new(served->bytes.data(), served->bytes.size()));
  GRef<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
  GRef<WebKitURISchemeResponse> response(webkit_uri_scheme_response_new(stream.get(), served->bytes.size()));
  webkit_uri_scheme_response_set_content_type(response.get(), served->mime_type.c_str());
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

}  // namespace varnolt::webview
