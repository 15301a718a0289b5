#pragma once

#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <nlohmann/json.hpp>

namespace varnolt {

// The shell's application handle as the back end sees it.
class AppHandle {
 public:
  virtual ~AppHandle() = default;
  // Sends a named event with its payload to the page. Safe from any thread; the page sees it
  // on the GUI thread. Failures are ignored.
  virtual void emit(std::string_view event, const nlohmann::json& payload) = 0;
  // The multi-threaded asynchronous runtime that runs the session tasks.
  virtual boost::asio::any_io_executor runtime() = 0;
};

}  // namespace varnolt
