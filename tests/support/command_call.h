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

// Starts one command as the dispatcher does (a bad argument rejects at once, otherwise its task
// runs on the app's runtime) and waits for its answer (a rejection with "no answer" after 5 s).
CommandAnswer call_command(boost::asio::awaitable<void> (*body)(Invocation), nlohmann::json args,
                           std::shared_ptr<AppHandle> app, std::shared_ptr<AppState> state);

}  // namespace varnolt::testing
