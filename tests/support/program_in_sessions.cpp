/*
 * Starts the real program on its own Xvfb against a test relay and drives it into a viewing
 * session, an open share and a waiting request, through relay messages and xdotool. The
 * constructor prepares the environment and launches the program. open_sessions then waits for each
 * step in the relay's log and returns the first one that failed. The end cases and first_in serve
 * tests that check what the program tells the relay as it ends.
 */
#include "support/program_in_sessions.h"

#include <signal.h>

#include <thread>

#include "core/access_password.h"
#include "support/shell_output.h"

namespace varnolt::testing {
namespace {

using namespace std::chrono_literals;

// Stored as the access password and sent with the first session request, so that technician is let
// in.
constexpr const char* kPassword = "4321";

bool is_in(const TestRelay::Record& r, int connection, const std::string& type) {
  return r.connection == connection && r.direction == TestRelay::Direction::In && type_of(r) == type;
}

}  // namespace

ProgramInSessions::ProgramInSessions() {
  // Started first, so its url can go into the program's environment.
  relay.start();
  dirs.set_env("DISPLAY", xvfb.display());
  // Only DISPLAY, the Xvfb, is left for the program to use.
  dirs.set_env("WAYLAND_DISPLAY", std::nullopt);
  dirs.set_env("VARNOLT_WS_BASE", relay.url());
  // Without a display or a stored password no program starts, and open_sessions reports that.
  if (!xvfb.ok() || !store_access_password(kPassword).ok()) return;
  program.emplace(dirs.root() / "stderr.txt");
}

std::string ProgramInSessions::open_sessions() {
  if (!program) return "no display or no access password";
  const auto welcome = relay.wait_for(
      [](const TestRelay::Record& r) { return r.direction == TestRelay::Direction::Out && type_of(r) == "welcome"; },
      60s);
  if (!welcome) return "the agent did not register";
  agent = welcome->connection;

  const std::string env = "DISPLAY=" + xvfb.display() + " ";
  std::string id;
  // The window is searched for every 100 ms for up to 60 s. Trailing newlines and spaces are
  // trimmed before stoul.
  for (auto end = std::chrono::steady_clock::now() + 60s; id.empty() && std::chrono::steady_clock::now() < end;) {
    id = shell_output(env + "xdotool search --onlyvisible --name '^Varnolt$' 2>/dev/null | head -n 1");
    while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
    if (id.empty()) std::this_thread::sleep_for(100ms);
  }
  if (id.empty()) return "no window";
  window = std::stoul(id);

  // The viewing session: the partner number typed into its field and "Conectar" clicked, again
  // until the page's "connect" reaches the relay (the page may still be loading).
  relay.leave_unknown_connects_unanswered(true);
  std::optional<TestRelay::Record> connect;
  for (int attempt = 0; attempt < 4 && !connect; ++attempt) {
    // ctrl+a selects what the field holds, so the number typed replaces it on a retry.
    shell_output(env + "xdotool mousemove --window " + id + " 1010 183 click 1 key ctrl+a type --delay 30 999999999");
    shell_output(env + "xdotool mousemove --window " + id + " 895 356 click 1");
    connect = relay.wait_for(
        [](const TestRelay::Record& r) { return r.direction == TestRelay::Direction::In && type_of(r) == "connect"; },
        15s);
  }
  if (!connect) return "the page's connect did not reach the relay";
  console = connect->connection;
  relay.send_text(console, std::string(R"({"hostname":"pc-remoto","session_id":")") + kViewed +
                               R"(","type":"session_ready","varnolt_id":"999999999"})");

  // The share, by password; then the request that waits. The Pong to the Ping behind it comes
  // once the request has been handled: the agent reads its next message only then.
  relay.send_text(agent, std::string(R"({"type":"session_request","session_id":")") + kShared +
                             R"(","technician":"Ana","password":")" + kPassword + R"("})");
  // An auth_response from the agent shows that the share was let in.
  if (!relay.wait_for([&](const auto& r) { return is_in(r, agent, "auth_response"); }, 30s))
    return "the share did not open";
  relay.send_text(agent,
                  std::string(R"({"type":"session_request","session_id":")") + kWaiting + R"(","technician":"Bruno"})");
  relay.send_ping(agent, "handled");
  if (!relay.wait_for(
          [&](const auto& r) {
            return r.connection == agent && r.kind == TestRelay::Kind::Pong && r.data == "handled";
          },
          30s))
    return "the request was not handled";
  return {};
}

void ProgramInSessions::close_window() const { send_delete_window(xvfb.display(), window); }

std::string ProgramInSessions::stderr_text() const { return read_file(dirs.root() / "stderr.txt"); }

std::vector<ProgramEndCase> program_end_cases() {
  const auto signal_case = [](const char* name, int signal) {
    // The program must be running, since p.program is dereferenced.
    return ProgramEndCase{name, [signal](const ProgramInSessions& p) { kill(p.program->pid(), signal); }};
  };
  return {{"WindowClosed", [](const ProgramInSessions& p) { p.close_window(); }},
          signal_case("Sigterm", SIGTERM),
          signal_case("Sigint", SIGINT),
          signal_case("Sighup", SIGHUP)};
}

std::optional<TestRelay::Record> first_in(const std::vector<TestRelay::Record>& log, int connection,
                                          TestRelay::Kind kind, const std::string& text) {
  for (const auto& r : log) {
    // An empty text matches any data.
    if (r.connection == connection && r.direction == TestRelay::Direction::In && r.kind == kind &&
        (text.empty() || r.data == text))
      return r;
  }
  return std::nullopt;
}

}  // namespace varnolt::testing
