#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/embedded_files.h"

namespace varnolt {

// One answer to a page request: the table path that was served and its decompressed bytes.
struct ServedFile {
  std::string path;
  std::string bytes;
  std::string mime_type;
};

// The page files stored in the executable. Keeps no state between calls: every call
// decompresses afresh, so any thread may call it.
class FileProvider {
 public:
  explicit FileProvider(std::span<const EmbeddedFile> table) : table_(table) {}

  // The decompressed bytes stored under an absolute path ("/index.html"); nothing when the
  // path is not in the table or its stream does not decompress.
  std::optional<std::string> get(std::string_view path) const;
  // Every path with its decompressed bytes, in table order (streams that fail are left out).
  std::vector<std::pair<std::string, std::string>> all() const;
  // Answers a request path from the page: one trailing "/" removed, percent-decoded, empty
  // means index.html, a miss tries the ".html" twin and then index.html. Nothing only when
  // index.html itself cannot be served.
  std::optional<ServedFile> serve(std::string_view request_path) const;

 private:
  std::span<const EmbeddedFile> table_;
};

// Decodes %XX escapes; an escape that is not two hex digits stays as it is.
std::string percent_decode(std::string_view text);
// Decompresses one brotli stream into a new buffer; nothing when the stream is damaged.
std::optional<std::string> brotli_decompress(const unsigned char* data, std::size_t size);
// The content type the webview gets for a table path, from its extension.
std::string_view mime_type_for(std::string_view path);

}  // namespace varnolt
