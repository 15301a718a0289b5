#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/app_handle.h"

namespace varnolt {

// The console session's way to the page: failed emissions are ignored, and once the session is
// aborted nothing more goes out.
class ConsoleEvents {
 public:
  ConsoleEvents(std::shared_ptr<AppHandle> app, std::shared_ptr<const std::atomic<bool>> aborted)
      : app_(std::move(app)), aborted_(std::move(aborted)) {}

  void emit(std::string_view event, const nlohmann::json& payload) const {
    if (!aborted()) emit_quietly(*app_, event, payload);
  }
  // emit for a counted event: `handled` runs once in any case, at once when nothing goes out.
  void emit_counted(std::string_view event, const nlohmann::json& payload, std::function<void()> handled) const {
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
