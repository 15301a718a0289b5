/*
 * Routes one page command by its name. The four commands that read or change the access setup run
 * to their end on the calling thread, and each one that succeeds answers with the fresh access
 * status. The session commands first have their arguments checked against a table. They then get
 * answer functions that let only the first answer through, and run as coroutines on the app's
 * runtime executor, where an exception that escapes becomes a rejection. An unknown name returns
 * false without answering.
 */
#include "core/dispatch_command.h"

#include <atomic>
#include <exception>
#include <memory>
#include <string_view>

#include <boost/asio/co_spawn.hpp>

#include "core/access_password.h"
#include "core/access_status.h"
#include "core/autostart.h"
#include "core/command_args.h"
#include "session/session_commands.h"

namespace varnolt {
namespace {

using SessionBody = boost::asio::awaitable<void> (*)(Invocation);

enum class ArgType { Bool, String, OptionalString, OptionalNumber };

// One expected argument of a session command. check_args calls the reader that its type names and
// throws the read value away, so only presence and JSON type are checked here.
struct ArgSpec {
  std::string_view key;
  ArgType type;
};

// Reads every argument in table order; the first missing or mistyped one throws InvalidArgs.
void check_args(const Invocation& inv, std::initializer_list<ArgSpec> specs) {
  // An empty table, as for start_agent and end_session, checks nothing and never throws.
  for (const ArgSpec& spec : specs) {
    switch (spec.type) {
      case ArgType::Bool: (void)arg_bool(inv.args, inv.command, spec.key); break;
      case ArgType::String: (void)arg_string(inv.args, inv.command, spec.key); break;
      case ArgType::OptionalString: (void)arg_opt_string(inv.args, inv.command, spec.key); break;
      case ArgType::OptionalNumber: (void)arg_opt_number(inv.args, inv.command, spec.key); break;
    }
  }
}

// Every local command that succeeds ends here, so the page gets the access status as it is now
// rather than an echo of its arguments.
void answer_status(const Invocation& inv) { inv.resolve(to_json(read_access_status())); }

void access_status(const Invocation& inv) { answer_status(inv); }

void set_autostart(const Invocation& inv) {
  const bool enabled = arg_bool(inv.args, inv.command, "enabled");
  // A failed write rejects with the OpResult's text and returns before the status answer, so the
  // call is answered exactly once.
  if (OpResult r = write_autostart_entry(enabled); !r.ok()) return inv.reject(r.error());
  answer_status(inv);
}

void set_access_password(const Invocation& inv) {
  const std::string password = arg_string(inv.args, inv.command, "password");
  const bool autostart = arg_bool(inv.args, inv.command, "autostart");
  if (OpResult r = store_access_password(password); !r.ok()) return inv.reject(r.error());
  // The password is stored first; when the autostart write then fails, the stored password stays
  // and the call is rejected.
  if (OpResult r = write_autostart_entry(autostart); !r.ok()) return inv.reject(r.error());
  answer_status(inv);
}

void clear_access_password(const Invocation& inv) {
  // Its outcome is not checked; the status read next shows whatever state the file is left in.
  remove_access_file();
  answer_status(inv);
}

// Local commands run to their end here, on the calling thread.
bool run_local(const Invocation& inv, void (*command)(const Invocation&)) {
  // This also catches the InvalidArgs of the argument readers, so a missing argument rejects with
  // its text. The result is true even then, because the name was known.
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
  // Both wrappers share one flag, and exchange sets it atomically, so a resolve and a reject
  // racing on different threads send one answer. For example, a body that resolves and then throws
  // has its rejection dropped.
  inv.resolve = [answered, f = std::move(inv.resolve)](nlohmann::ordered_json v) {
    if (!answered->exchange(true)) f(std::move(v));
  };
  inv.reject = [answered, f = std::move(inv.reject)](nlohmann::json v) {
    if (!answered->exchange(true)) f(std::move(v));
  };
}

bool start_session(Invocation inv, SessionBody body, std::initializer_list<ArgSpec> specs) {
  try {
    check_args(inv, specs);
  } catch (const InvalidArgs& e) {
    inv.reject(e.what());
    return true;
  }
  auto answered = std::make_shared<std::atomic<bool>>(false);
  answer_once(inv, answered);
  // Copied after the wrapping, so the completion handler's rejection goes through the same
  // once-only flag; it is also taken before inv is moved into the body.
  auto reject = inv.reject;
  auto executor = inv.app->runtime();
  // The coroutine owns the invocation. A body that ends normally gets no extra answer, and an
  // exception not derived from std::exception is rejected with a fixed text.
  boost::asio::co_spawn(executor, body(std::move(inv)), [reject](std::exception_ptr error) {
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

bool dispatch_command(Invocation inv) {
  using enum ArgType;
  const std::string& name = inv.command;
  if (name == "access_status") return run_local(inv, access_status);
  if (name == "set_autostart") return run_local(inv, set_autostart);
  if (name == "set_access_password") return run_local(inv, set_access_password);
  if (name == "clear_access_password") return run_local(inv, clear_access_password);
  if (name == "start_agent") return start_session(std::move(inv), start_agent, {});
  if (name == "connect_to") {
    return start_session(std::move(inv), connect_to,
                         {{"target", String}, {"technician", String}, {"viewOnly", Bool}, {"password", OptionalString}});
  }
  if (name == "respond_request") return start_session(std::move(inv), respond_request, {{"accepted", Bool}});
  if (name == "end_session") return start_session(std::move(inv), end_session, {});
  if (name == "send_input") {
    return start_session(std::move(inv), send_input,
                         {{"kind", String},
                          {"x", OptionalNumber},
                          {"y", OptionalNumber},
                          {"button", OptionalString},
                          {"action", OptionalString},
                          {"key", OptionalString},
                          {"text", OptionalString}});
  }
  // The shell answers unknown names itself.
  return false;
}

}  // namespace varnolt
