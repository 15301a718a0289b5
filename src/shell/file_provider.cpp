#include "shell/file_provider.h"

#include <brotli/decode.h>

#include <memory>

namespace varnolt {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool ends_with(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

}  // namespace

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]);
      int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

std::optional<std::string> brotli_decompress(const unsigned char* data, std::size_t size) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!decoder) return std::nullopt;
  std::string out;
  const uint8_t* next_in = data;
  std::size_t available_in = size;
  for (;;) {
    unsigned char chunk[16384];
    uint8_t* next_out = chunk;
    std::size_t available_out = sizeof chunk;
    BrotliDecoderResult result =
        BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(chunk), sizeof chunk - available_out);
    switch (result) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        continue;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:  // the stream ends before its last block
      case BROTLI_DECODER_RESULT_ERROR:
        return std::nullopt;
    }
  }
}

std::string_view mime_type_for(std::string_view path) {
  if (ends_with(path, ".html") || ends_with(path, ".htm")) return "text/html";
  if (ends_with(path, ".js") || ends_with(path, ".mjs")) return "text/javascript";
  if (ends_with(path, ".css")) return "text/css";
  if (ends_with(path, ".json")) return "application/json";
  if (ends_with(path, ".svg")) return "image/svg+xml";
  if (ends_with(path, ".png")) return "image/png";
  if (ends_with(path, ".ico")) return "image/x-icon";
  if (ends_with(path, ".woff2")) return "font/woff2";
  return "application/octet-stream";
}

std::optional<std::string> FileProvider::get(std::string_view path) const {
  for (const EmbeddedFile& file : table_)
    if (file.path == path) return brotli_decompress(file.data, file.size);
  return std::nullopt;
}

std::vector<std::pair<std::string, std::string>> FileProvider::all() const {
  std::vector<std::pair<std::string, std::string>> files;
  for (const EmbeddedFile& file : table_)
    if (auto bytes = brotli_decompress(file.data, file.size))
      files.emplace_back(std::string(file.path), std::move(*bytes));
  return files;
}

std::optional<ServedFile> FileProvider::serve(std::string_view request_path) const {
  if (ends_with(request_path, "/")) request_path.remove_suffix(1);
  std::string path = percent_decode(request_path);
  if (path.empty()) {
    path = "index.html";
  } else if (path.front() == '/') {
    path.erase(0, 1);
  }
  for (std::string key : {"/" + path, "/" + path + ".html", std::string("/index.html")}) {
    if (auto bytes = get(key)) return ServedFile{key, std::move(*bytes), std::string(mime_type_for(key))};
  }
  return std::nullopt;
}

}  // namespace varnolt
