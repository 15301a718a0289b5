/*
 * Compresses a test's page files with brotli into buffers it owns and builds an EmbeddedFile table
 * that points into them. It also runs a webview application under a watchdog thread that closes
 * the window once the timeout passes.
 */
#include "support/shell_page.h"

#include <brotli/encode.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace varnolt::testing {

std::vector<unsigned char> brotli_compress(const std::string& text) {
  // The encoder's bound plus slack; on success size is overwritten with the compressed length, and
  // on failure an empty vector is returned.
  std::size_t size = BrotliEncoderMaxCompressedSize(text.size()) + 64;
  std::vector<unsigned char> out(size);
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, 22, BROTLI_MODE_TEXT, text.size(),
                             reinterpret_cast<const uint8_t*>(text.data()), &size, out.data()))
    return {};
  out.resize(size);
  return out;
}

PageFiles::PageFiles(std::vector<std::pair<std::string_view, std::string>> files) {
  for (const auto& file : files) data_.push_back(brotli_compress(file.second));
  // Entries point into data_ and at the caller's name views, so both must outlive any use of
  // table().
  for (std::size_t i = 0; i < files.size(); ++i) entries_.push_back({files[i].first, data_[i].data(), data_[i].size()});
}

void run_until_closed(webview::Application& app, std::chrono::seconds timeout) {
  std::mutex mutex;
  std::condition_variable changed;
  bool done = false;
  std::thread watchdog([&] {
    std::unique_lock lock(mutex);
    // Returns false only on timeout with done still unset; the window is then closed from the
    // watchdog thread.
    if (!changed.wait_for(lock, timeout, [&] { return done; })) app.close();
  });
  app.run();
  {
    std::lock_guard lock(mutex);
    // Set under the mutex, so the watchdog either sees it before it waits or is woken by the
    // notify.
    done = true;
  }
  changed.notify_all();
  watchdog.join();
}

}  // namespace varnolt::testing
