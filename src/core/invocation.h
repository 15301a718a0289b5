#pragma once

#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "core/app_handle.h"
#include "core/app_state.h"

namespace varnolt {

// One command call from the page, as the shell hands it over. Exactly one of resolve or
// reject must be called, once; both are safe from any thread. An answer keeps the member
// order it was built with (ordered_json), so the page gets records in their fixed order.
struct Invocation {
  std::string command;
  nlohmann::json args = nlohmann::json::object();
  std::function<void(nlohmann::ordered_json)> resolve;
  std::function<void(nlohmann::json)> reject;
  std::shared_ptr<AppHandle> app;
  std::shared_ptr<AppState> state;
};

}  // namespace varnolt
