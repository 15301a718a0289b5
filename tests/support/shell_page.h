#pragma once

#include <chrono>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/embedded_files.h"
#include "shell/gtk/gtk_shell.h"

namespace varnolt::testing {

// Page files of a test's own, brotli-compressed as the build compresses the real page.
class PageFiles {
 public:
  explicit PageFiles(std::vector<std::pair<std::string_view, std::string>> files);
  std::span<const EmbeddedFile> table() const { return entries_; }

 private:
  std::vector<std::vector<unsigned char>> data_;
  std::vector<EmbeddedFile> entries_;
};

std::vector<unsigned char> brotli_compress(const std::string& text);

// Runs the window's event loop until the window closes; closes it after the timeout.
void run_until_closed(webview::Application& app, std::chrono::seconds timeout);

}  // namespace varnolt::testing
