#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/app_handle.h"
#include "core/app_state.h"
#include "core/invocation.h"

namespace varnolt::testing {

struct CommandAnswer {
  bool resolved = false;  // false: rejected
  nlohmann::json value;
};

// Runs one command body as a task on the app's runtime, as the dispatcher does, and waits for
// its answer (a rejection with "no answer" after 5 seconds).
CommandAnswer call_command(boost::asio::awaitable<void> (*body)(Invocation), nlohmann::json args,
                           std::shared_ptr<AppHandle> app, std::shared_ptr<AppState> state);

}  // namespace varnolt::testing
