#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/app_handle.h"

namespace varnolt {

// Held while a console event goes out and while a console task is aborted: once an abort is done,
// no event of that task follows, so a newer session's events come after all of the older one's.
inline std::mutex& console_emission_mutex() {
  static std::mutex mutex;
  return mutex;
}

// The console session's way to the page: failed emissions are ignored, and once the session is
// aborted nothing more goes out.
class ConsoleEvents {
 public:
  ConsoleEvents(std::shared_ptr<AppHandle> app, std::shared_ptr<const std::atomic<bool>> aborted)
      : app_(std::move(app)), aborted_(std::move(aborted)) {}

  void emit(std::string_view event, const nlohmann::json& payload) const {
    const std::lock_guard lock(console_emission_mutex());
    if (!aborted()) emit_quietly(*app_, event, payload);
  }
  // emit for a counted event: `handled` runs once in any case, at once when nothing goes out.
  void emit_counted(std::string_view event, const nlohmann::json& payload, std::function<void()> handled) const {
    const std::lock_guard lock(console_emission_mutex());
    if (aborted()) {
      handled();
      return;
    }
    try {
      app_->emit_counted(event, payload, std::move(handled));
    } catch (...) {
    }
  }
  bool aborted() const { return aborted_ && aborted_->load(); }

 private:
  std::shared_ptr<AppHandle> app_;
  std::shared_ptr<const std::atomic<bool>> aborted_;
};

}  // namespace varnolt
