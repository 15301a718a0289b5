#include "app/dispatch_command.h"

#include <atomic>
#include <exception>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/co_spawn.hpp>

#include "core/access_password.h"
#include "core/access_status.h"
#include "core/autostart.h"
#include "core/command_args.h"
#include "session/commands/session_commands.h"

namespace varnolt {
namespace {

void answer_status(const Invocation& inv) { inv.resolve(to_json(read_access_status())); }

void access_status(const Invocation& inv) { answer_status(inv); }

void set_autostart(const Invocation& inv) {
  const bool enabled = arg_bool(inv.args, inv.command, "enabled");
  if (Result<void> r = write_autostart_entry(enabled); !r.ok()) return inv.reject(r.error().text());
  answer_status(inv);
}

void set_access_password(const Invocation& inv) {
  const std::string password = arg_string(inv.args, inv.command, "password");
  const bool autostart = arg_bool(inv.args, inv.command, "autostart");
  if (Result<void> r = store_access_password(password); !r.ok()) return inv.reject(r.error().text());
  if (Result<void> r = write_autostart_entry(autostart); !r.ok()) return inv.reject(r.error().text());
  answer_status(inv);
}

void clear_access_password(const Invocation& inv) {
  remove_access_file();
  answer_status(inv);
}

// Local commands run to their end here, on the calling thread.
bool run_local(const Invocation& inv, void (*command)(const Invocation&)) {
  try {
    command(inv);
  } catch (const std::exception& e) {
    inv.reject(e.what());
  }
  return true;
}

// Wraps the answer functions so that only the first answer goes out; a body that fails
// without answering is rejected with its error.
void answer_once(Invocation& inv, std::shared_ptr<std::atomic<bool>> answered) {
  inv.resolve = [answered, f = std::move(inv.resolve)](nlohmann::ordered_json v) {
    if (!answered->exchange(true)) f(std::move(v));
  };
  inv.reject = [answered, f = std::move(inv.reject)](nlohmann::json v) {
    if (!answered->exchange(true)) f(std::move(v));
  };
}

// Reads the arguments (a bad one rejects the call at once, before any task exists), then
// runs the command's task detached on the runtime.
template <class Body>
bool start_session(Invocation inv, Body body) {
  auto answered = std::make_shared<std::atomic<bool>>(false);
  answer_once(inv, answered);
  auto reject = inv.reject;
  auto executor = inv.app->runtime();
  std::optional<boost::asio::awaitable<void>> task;
  try {
    task.emplace(body(std::move(inv)));
  } catch (const InvalidArgs& e) {
    reject(e.what());
    return true;
  }
  boost::asio::co_spawn(executor, std::move(*task), [reject](std::exception_ptr error) {
    if (!error) return;
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      reject(e.what());
    } catch (...) {
      reject("erro interno");
    }
  });
  return true;
}

}  // namespace

bool dispatch_command(Invocation inv, const Desktop& desktop) {
  const std::string& name = inv.command;
  if (name == "access_status") return run_local(inv, access_status);
  if (name == "set_autostart") return run_local(inv, set_autostart);
  if (name == "set_access_password") return run_local(inv, set_access_password);
  if (name == "clear_access_password") return run_local(inv, clear_access_password);
  if (name == "start_agent") {
    return start_session(std::move(inv), [&desktop](Invocation i) { return start_agent(std::move(i), desktop); });
  }
  if (name == "connect_to") return start_session(std::move(inv), connect_to);
  if (name == "respond_request") return start_session(std::move(inv), respond_request);
  if (name == "end_session") return start_session(std::move(inv), end_session);
  if (name == "send_input") return start_session(std::move(inv), send_input);
  return false;
}

}  // namespace varnolt
