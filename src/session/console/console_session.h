#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "core/app_handle.h"
#include "core/app_state.h"
#include "session/relay/ws_connection.h"

namespace varnolt {

// What one console session works with; the task owns its copies.
struct ConsoleInputs {
  std::shared_ptr<AppHandle> app;
  std::string ws_base;
  std::string target;
  std::string technician;
  std::string password;  // empty: none
  bool view_only = false;
  SharedCell<std::optional<OutgoingSender>> console_sender;
  SharedCell<std::optional<std::string>> active_session;
  RelayTimeouts relay;
  // Counts the session's link open until its transport ends.
  std::shared_ptr<RelayLinks> relay_links = std::make_shared<RelayLinks>();
};

// Set once the session's task is aborted; from then on it emits nothing.
using AbortFlag = std::shared_ptr<std::atomic<bool>>;

// One connection to the relay's console endpoint, from the connect to the end of the receive
// loop. Returns the error of a failed connect or a failed "connect" message; every other end
// (Close, end of stream, receive error) is a success. "connect" goes out only while the task is
// not aborted, and once it went out console_writer runs behind it whatever ends the task.
boost::asio::awaitable<Result<void>> run_console_session(ConsoleInputs inputs, AbortFlag aborted);

// Runs one session and tells the page how it ended: "console://error" (and a line on stderr)
// for a failure, then "console://closed". Emits nothing once aborted.
boost::asio::awaitable<void> console_task(ConsoleInputs inputs, AbortFlag aborted);

// Starts console_task detached on a strand of `executor`. The handle aborts it where it waits;
// the session's writer is not aborted with it.
AbortHandle spawn_console_task(const boost::asio::any_io_executor& executor, ConsoleInputs inputs);

// The console endpoint of a relay base URL: every trailing "/" removed, then "/ws/console".
std::string console_endpoint(const std::string& ws_base);

}  // namespace varnolt
