// The agent's anonymous memory across sessions: the real program runs under Xvfb against the
// test relay, registered with an access password; a console of the bench's own opens SESSIONS
// sessions (default 40) with it one after the other, each streaming a changing screen for a
// while, and in DROPS of them (default 10) the relay drops the agent's connection mid-session, so
// that the agent reconnects and streams the session again. Prints the program's anonymous memory
// (the sum of Anonymous in /proc/PID/smaps_rollup) after a warm-up of one session with one
// drop and again after the sessions, with the allocator's heaps that hold it. Not a test: it
// only prints. Usage: session_memory_bench [SESSIONS] [DROPS] [PROGRAM] (default: this build's program)
#include <X11/Xlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/access_password.h"
#include "relay/test_relay.h"
#include "session/relay/relay_protocol.h"
#include "support/program_process.h"
#include "support/scoped_user_dirs.h"
#include "support/ws_test_client.h"
#include "support/xvfb.h"

namespace {

using namespace std::chrono_literals;
using varnolt::testing::TestRelay;
using Clock = std::chrono::steady_clock;

constexpr const char* kPassword = "bench-senha";

// Anonymous memory of a process in KiB, from smaps_rollup.
long anonymous_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Anonymous:", 0) == 0) return std::atol(line.c_str() + 10);
  }
  return -1;
}

// The allocator's secondary heaps (one or more per arena): private mappings at 64 MiB
// boundaries, reserved whole and used from the start. Their count and resident KiB.
std::pair<int, long> arena_heaps(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
  std::string line;
  int heaps = 0;
  long resident = 0;
  bool in_heap = false;
  while (std::getline(in, line)) {
    unsigned long start = 0, end = 0;
    char perms[5] = {};
    if (std::sscanf(line.c_str(), "%lx-%lx %4s", &start, &end, perms) == 3) {
      // A mapping line: an anonymous read-write one that starts at a 64 MiB boundary.
      const bool anonymous = line.find('/') == std::string::npos && line.find('[') == std::string::npos;
      in_heap = anonymous && perms[0] == 'r' && perms[1] == 'w' && start % (64ul << 20) == 0;
      heaps += in_heap;
      continue;
    }
    if (in_heap && line.rfind("Rss:", 0) == 0) resident += std::atol(line.c_str() + 4);
  }
  return {heaps, resident};
}

void print_memory(const char* label, pid_t pid) {
  const auto [heaps, heap_kib] = arena_heaps(pid);
  std::printf("  %-34s anonymous %7.1f MiB   (arena heaps: %d, resident %.1f MiB)\n", label,
              double(anonymous_kib(pid)) / 1024, heaps, double(heap_kib) / 1024);
  std::fflush(stdout);
}

// Something moves on the screen beside the program's window, so that every capture is new.
class MovingScene {
 public:
  explicit MovingScene(const std::string& display)
      : thread_([this, display] {
          Display* d = XOpenDisplay(display.c_str());
          if (!d) return;
          const Window root = DefaultRootWindow(d);
          GC gc = XCreateGC(d, root, 0, nullptr);
          for (int n = 0; !stop_; ++n) {
            XSetForeground(d, gc, 0x204060);
            XFillRectangle(d, root, gc, 1300, 0, 620, 1080);
            XSetForeground(d, gc, 0xffffff ^ (n * 0x10101u));
            XFillRectangle(d, root, gc, 1300 + (n * 7) % 500, (n * 13) % 900, 120, 180);
            XSync(d, False);
            std::this_thread::sleep_for(40ms);
          }
          XFreeGC(d, gc);
          XCloseDisplay(d);
        }) {}
  ~MovingScene() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_ = false;
  std::thread thread_;
};

// The relay's agent connection that registered last, once it has its "welcome".
std::optional<int> welcomed_agent(const TestRelay& relay, int after) {
  auto welcome = relay.wait_for(
      [&](const TestRelay::Record& r) {
        return r.role == TestRelay::Role::Agent && r.connection > after && r.direction == TestRelay::Direction::Out &&
               varnolt::testing::type_of(r) == "welcome";
      },
      30s);
  return welcome ? std::optional<int>(welcome->connection) : std::nullopt;
}

// Takes `count` frames from the console; false when they do not come.
bool frames(varnolt::testing::WsTestClient& console, int count) {
  for (int got = 0; got < count;) {
    auto m = console.next(10s);
    if (!m) return false;
    got += m->binary;
  }
  return true;
}

struct Bench {
  TestRelay& relay;
  std::string number;
  int agent = 0;

  // One session: connect with the password, some frames, optionally a dropped agent connection
  // and frames again after the reconnect, then "end".
  bool session(bool drop) {
    varnolt::testing::WsTestClient console(relay.url() + "/ws/console");
    console.send_text(nlohmann::json{
        {"password", kPassword}, {"target", number}, {"technician", "bench"}, {"type", "connect"}, {"view_only", true}}
                          .dump());
    if (!frames(console, 8)) return false;
    if (drop) {
      relay.drop(agent);
      auto next = welcomed_agent(relay, agent);
      if (!next) return false;
      agent = *next;
      if (!frames(console, 8)) return false;
    }
    console.send_text(varnolt::end_message(""));
    for (auto end = Clock::now() + 10s; Clock::now() < end;) {
      auto m = console.next(10s);
      if (!m) return false;
      if (!m->binary && varnolt::parse_relay_json(m->data).value("type", "") == "session_ended") return true;
    }
    return false;
  }
};

}  // namespace

int main(int argc, char** argv) {
  const int sessions = argc > 1 ? std::atoi(argv[1]) : 40;
  const int drops = argc > 2 ? std::atoi(argv[2]) : 10;
  varnolt::testing::ScopedUserDirs dirs;
  varnolt::testing::Xvfb xvfb(1920, 1080);
  if (!xvfb.ok()) {
    std::fprintf(stderr, "session_memory_bench: Xvfb did not start\n");
    return 1;
  }
  TestRelay relay;
  relay.start();
  dirs.set_env("DISPLAY", xvfb.display());
  dirs.set_env("WAYLAND_DISPLAY", std::nullopt);
  dirs.set_env("VARNOLT_WS_BASE", relay.url());
  if (!varnolt::store_access_password(kPassword).ok()) {
    std::fprintf(stderr, "session_memory_bench: cannot store the access password\n");
    return 1;
  }
  MovingScene scene(xvfb.display());
  const std::string binary = argc > 3 ? argv[3] : VARNOLT_BINARY;
  varnolt::testing::ProgramProcess program({binary}, {}, dirs.root() / "stderr.txt");

  Bench bench{relay, {}, 0};
  auto first = welcomed_agent(relay, 0);
  if (!first) {
    std::fprintf(stderr, "session_memory_bench: the program did not register\n");
    return 1;
  }
  bench.agent = *first;
  const auto welcome = varnolt::testing::texts_of(relay.log(), bench.agent, TestRelay::Direction::Out).at(0);
  bench.number = varnolt::parse_relay_json(welcome).value("varnolt_id", "");

  std::printf("session_memory_bench: %s, %d sessions, %d dropped agent connections\n", binary.c_str(), sessions, drops);
  if (!bench.session(true)) {
    std::fprintf(stderr, "session_memory_bench: the warm-up session failed\n");
    return 1;
  }
  std::this_thread::sleep_for(3s);
  print_memory("after warm-up (1 session, 1 drop)", program.pid());
  const long before = anonymous_kib(program.pid());

  const auto start = Clock::now();
  for (int i = 0; i < sessions; ++i) {
    // The drops spread evenly over the sessions.
    const bool drop = drops > 0 && (i * drops) / sessions != ((i + 1) * drops) / sessions;
    if (!bench.session(drop)) {
      std::fprintf(stderr, "session_memory_bench: session %d failed\n", i + 1);
      return 1;
    }
    if ((i + 1) % 10 == 0) {
      // Taken as the session ends: its encoder and buffers may still be held.
      const std::string label = "right after session " + std::to_string(i + 1);
      print_memory(label.c_str(), program.pid());
    }
  }
  std::this_thread::sleep_for(3s);
  print_memory("idle again, 3 s later", program.pid());
  const long after = anonymous_kib(program.pid());
  std::printf("  %.0f s; anonymous memory %+.1f MiB over the warm-up level\n",
              std::chrono::duration<double>(Clock::now() - start).count(), double(after - before) / 1024);
  return 0;
}
