#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace varnolt {

// One page file as the build stored it: brotli-compressed bytes under its URL path ("/index.html").
struct EmbeddedFile {
  std::string_view path;
  const unsigned char* data;
  std::size_t size;
};

// The table of the embedded page files, generated at build time.
std::span<const EmbeddedFile> embedded_files();

}  // namespace varnolt
