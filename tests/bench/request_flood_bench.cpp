// The user's stop under a flood of requests, in the real program window under Xvfb: a
// technician views this screen (let in by the access password), a stranger's console sends
// "connect" for the device 30,000 times in 10 s through the test relay, and then the user clicks
// "Encerrar compartilhamento" in the request dialog. Prints the delay from the click to the
// agent's "end" at the relay, and the resident memory of the program's web-engine processes
// before the flood and after the end. With --viewing the program also views another device
// while it shares: the relay answers its connect and streams H.264 pictures to it at 15 per
// second, so that the dialog, the flood and the frames share the way to the page.
//
//   request_flood_bench [--viewing] [program]   (default: the program of this build)
#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/access_password.h"
#include "relay/test_relay.h"
#include "session/media/h264_encoder.h"
#include "support/i420_frame.h"
#include "support/program_process.h"
#include "support/scoped_user_dirs.h"
#include "support/shell_output.h"
#include "support/ws_test_client.h"
#include "support/xvfb.h"

// Last: Xlib's macros would clash with the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using varnolt::testing::TestRelay;

constexpr int kRequests = 30000;
constexpr auto kFloodTime = 10s;
constexpr int kBatches = 1000;  // one batch every 10 ms
constexpr const char* kPassword = "senha-do-tecnico";

struct Process {
  int pid = 0;
  int ppid = 0;
  std::string name;
};

std::vector<Process> processes() {
  std::vector<Process> all;
  DIR* proc = opendir("/proc");
  if (!proc) return all;
  while (dirent* entry = readdir(proc)) {
    const int pid = std::atoi(entry->d_name);
    if (pid <= 0) continue;
    std::ifstream stat("/proc/" + std::string(entry->d_name) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const auto open = line.find('(');
    const auto close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    Process p{pid, 0, line.substr(open + 1, close - open - 1)};
    rest >> state >> p.ppid;
    all.push_back(p);
  }
  closedir(proc);
  return all;
}

std::vector<Process> children_of(int parent) {
  std::vector<Process> found;
  for (const Process& p : processes())
    if (p.ppid == parent) found.push_back(p);
  return found;
}

double rss_mib(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
  }
  return 0;
}

// The web-engine processes of the program, with their resident memory; prints each and
// returns the sum.
double web_processes_mib(int program, const char* when) {
  double total = 0;
  for (const Process& p : children_of(program)) {
    if (p.name.rfind("WebKit", 0) != 0) continue;
    const double mib = rss_mib(p.pid);
    std::printf("  %-14s %-22s pid %-7d %7.1f MiB\n", when, p.name.c_str(), p.pid, mib);
    total += mib;
  }
  std::printf("  %-14s %-22s %19.1f MiB\n", when, "web processes", total);
  return total;
}

std::string type_of_text(const std::string& text) {
  const auto m = nlohmann::json::parse(text, nullptr, false);
  return m.is_object() && m.contains("type") && m["type"].is_string() ? m["type"].get<std::string>() : "";
}

// The centre of the stop button's label in the request dialog: the lowest text in the page's
// error colour (#ffb4ab) at full strength, which only the dialog shows (the share bar behind it
// is dimmed and takes no input; the dialog's note on a replaced request sits above its buttons).
std::optional<std::pair<int, int>> find_dialog_stop(const std::string& display_name) {
  Display* display = XOpenDisplay(display_name.c_str());
  if (!display) return std::nullopt;
  const Window root = DefaultRootWindow(display);
  XWindowAttributes attributes{};
  XGetWindowAttributes(display, root, &attributes);
  XImage* image = XGetImage(display, root, 0, 0, attributes.width, attributes.height, AllPlanes, ZPixmap);
  std::optional<std::pair<int, int>> found;
  if (image) {
    std::vector<std::pair<int, int>> label;
    for (int y = 0; y < attributes.height; ++y) {
      for (int x = 0; x < attributes.width; ++x) {
        const unsigned long p = XGetPixel(image, x, y);
        const int r = (p >> 16) & 0xff, g = (p >> 8) & 0xff, b = p & 0xff;
        if (r > 0xe8 && std::abs(g - 0xb4) < 24 && std::abs(b - 0xab) < 24) label.emplace_back(x, y);
      }
    }
    if (!label.empty()) {
      const int bottom = label.back().second;
      long sx = 0, sy = 0, n = 0;
      for (const auto& [x, y] : label) {
        if (y < bottom - 16) continue;
        sx += x;
        sy += y;
        ++n;
      }
      if (n > 50) found = std::make_pair(static_cast<int>(sx / n), static_cast<int>(sy / n));
    }
    XDestroyImage(image);
  }
  XCloseDisplay(display);
  return found;
}

// A 640 x 360 picture whose colour changes with `index`.
varnolt::testing::OwnedFrame picture(int index) {
  constexpr std::uint32_t width = 640, height = 360;
  std::vector<std::uint8_t> rgb(std::size_t{width} * height * 3);
  for (std::size_t i = 0; i < rgb.size(); i += 3) {
    rgb[i] = static_cast<std::uint8_t>(40 + index % 100);
    rgb[i + 1] = static_cast<std::uint8_t>(90 + (i / 3 % width) / 8);
    rgb[i + 2] = 160;
  }
  return varnolt::testing::OwnedFrame(rgb, width, height);
}

// The program views another device: its page connects (typed and clicked in the window), the
// relay answers "session_ready" and then streams pictures until `stop`. False when the page's
// connect does not reach the relay.
bool start_viewing(TestRelay& relay, const std::string& display, std::atomic<bool>& stop, std::thread& streamer,
                   std::atomic<int>& sent) {
  const std::string env = "DISPLAY=" + display + " ";
  std::string id;
  for (auto end = Clock::now() + 30s; id.empty() && Clock::now() < end;) {
    id =
        varnolt::testing::shell_output(env + "xdotool search --onlyvisible --name '^Varnolt$' 2>/dev/null | head -n 1");
    while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
    if (id.empty()) std::this_thread::sleep_for(200ms);
  }
  if (id.empty()) return false;
  std::this_thread::sleep_for(2s);
  // The relay leaves the connect unanswered: the bench answers in its place.
  relay.leave_unknown_connects_unanswered(true);
  varnolt::testing::shell_output(env + "xdotool mousemove --window " + id +
                                 " 1010 183 click 1 sleep 0.3 type --delay 30 999999999");
  std::this_thread::sleep_for(1500ms);
  varnolt::testing::shell_output(env + "xdotool mousemove --window " + id + " 895 356 click 1");
  const auto connect = relay.wait_for(
      [](const TestRelay::Record& r) {
        return r.role == TestRelay::Role::Console && r.direction == TestRelay::Direction::In &&
               r.kind == TestRelay::Kind::Text && varnolt::testing::type_of(r) == "connect";
      },
      15s);
  if (!connect) return false;
  const int console = connect->connection;
  relay.send_text(console,
                  R"({"hostname":"pc-remoto","session_id":"s-view","type":"session_ready","varnolt_id":"123"})");
  streamer = std::thread([&relay, &stop, &sent, console] {
    std::optional<varnolt::EncoderState> encoder;
    for (int i = 0; !stop; ++i) {
      if (auto packet = varnolt::encode_frame(encoder, "s-view", picture(i).frame, false)) {
        relay.send_binary(console, *packet);
        ++sent;
      }
      std::this_thread::sleep_for(66ms);
    }
  });
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  bool viewing = false;
  std::string program_path = VARNOLT_BINARY;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--viewing") {
      viewing = true;
    } else {
      program_path = argv[i];
    }
  }
  varnolt::testing::ScopedUserDirs dirs;
  TestRelay relay;
  relay.start();
  varnolt::testing::Xvfb xvfb(1920, 1080);
  if (!xvfb.ok()) {
    std::fprintf(stderr, "no Xvfb\n");
    return 1;
  }
  dirs.set_env("DISPLAY", xvfb.display());
  dirs.set_env("WAYLAND_DISPLAY", std::nullopt);
  dirs.set_env("VARNOLT_WS_BASE", relay.url());
  if (!varnolt::store_access_password(kPassword).ok()) {
    std::fprintf(stderr, "cannot store the access password\n");
    return 1;
  }
  std::printf("program %s\n", program_path.c_str());
  varnolt::testing::ProgramProcess program({program_path}, {}, dirs.root() / "stderr.txt");

  const auto welcome = relay.wait_for(
      [](const TestRelay::Record& r) {
        return r.role == TestRelay::Role::Agent && r.direction == TestRelay::Direction::Out &&
               r.kind == TestRelay::Kind::Text && varnolt::testing::type_of(r) == "welcome";
      },
      60s);
  if (!welcome) {
    std::fprintf(stderr, "no welcome\n%s", varnolt::testing::read_file(dirs.root() / "stderr.txt").c_str());
    return 1;
  }
  const std::string number = nlohmann::json::parse(welcome->data).value("varnolt_id", "");
  int program_pid = 0;
  for (const Process& p : children_of(getpid()))
    if (p.name == "varnolt") program_pid = p.pid;

  std::atomic<bool> stop_stream = false;
  std::atomic<int> frames_sent = 0;
  std::thread streamer;
  struct Joined {
    std::atomic<bool>& stop;
    std::thread& thread;
    ~Joined() {
      stop = true;
      if (thread.joinable()) thread.join();
    }
  } joined{stop_stream, streamer};
  if (viewing) {
    if (!start_viewing(relay, xvfb.display(), stop_stream, streamer, frames_sent)) {
      std::fprintf(stderr, "the page's connect did not reach the relay\n");
      return 1;
    }
    std::printf("viewing another device: frames stream to the page\n");
  }

  // The technician, let in by the password: the screen is shared.
  varnolt::testing::WsTestClient technician(relay.url() + "/ws/console");
  technician.send_text(nlohmann::json{
      {"type", "connect"}, {"target", number}, {"technician", "Ana"}, {"view_only", false}, {"password", kPassword}}
                           .dump());
  bool ready = false;
  for (auto end = Clock::now() + 30s; !ready && Clock::now() < end;) {
    auto m = technician.next(1s);
    ready = m && !m->binary && type_of_text(m->data) == "session_ready";
  }
  if (!ready) {
    std::fprintf(stderr, "the technician was not let in\n");
    return 1;
  }
  std::this_thread::sleep_for(3s);  // the page shows the share bar; the web engine settles

  varnolt::testing::WsTestClient stranger(relay.url() + "/ws/console");
  const std::string connect =
      nlohmann::json{{"type", "connect"}, {"target", number}, {"technician", "Estranho"}, {"view_only", false}}.dump();
  // One request first: the dialog with its stop shows, and its place is read off the screen.
  stranger.send_text(connect);
  std::optional<std::pair<int, int>> stop;
  for (auto end = Clock::now() + 20s; !stop && Clock::now() < end;) {
    std::this_thread::sleep_for(500ms);
    stop = find_dialog_stop(xvfb.display());
  }
  if (!stop) {
    std::fprintf(stderr, "the request dialog's stop did not show\n");
    return 1;
  }
  std::printf("dialog stop at (%d, %d)\n", stop->first, stop->second);
  std::this_thread::sleep_for(1s);

  std::printf("web-engine memory\n");
  const double before = web_processes_mib(program_pid, "before");

  const auto flood_start = Clock::now();
  for (int batch = 0; batch < kBatches; ++batch) {
    std::this_thread::sleep_until(flood_start + std::chrono::milliseconds(kFloodTime) * batch / kBatches);
    for (int i = 0; i < kRequests / kBatches; ++i) stranger.send_text(connect);
  }
  const double flood_s = std::chrono::duration<double>(Clock::now() - flood_start).count();
  std::printf("%d connect requests sent in %.2f s\n", kRequests, flood_s);

  // Where the stop shows now: the dialog's text may have grown since.
  if (auto now = find_dialog_stop(xvfb.display())) stop = now;
  std::printf("dialog stop at (%d, %d) when clicked\n", stop->first, stop->second);
  if (const char* shot = std::getenv("FLOOD_SHOT"))
    varnolt::testing::shell_output("DISPLAY=" + xvfb.display() + " import -window root " + shot + "-before.png");
  const auto clicked = Clock::now();
  varnolt::testing::shell_output("DISPLAY=" + xvfb.display() + " xdotool mousemove " + std::to_string(stop->first) +
                                 " " + std::to_string(stop->second) + " click 1");
  const auto end = relay.wait_for(
      [&](const TestRelay::Record& r) {
        return r.at >= clicked && r.role == TestRelay::Role::Agent && r.direction == TestRelay::Direction::In &&
               r.kind == TestRelay::Kind::Text && varnolt::testing::type_of(r) == "end";
      },
      120s);
  if (const char* shot = std::getenv("FLOOD_SHOT"))
    varnolt::testing::shell_output("DISPLAY=" + xvfb.display() + " import -window root " + shot + "-after.png");
  if (!end) {
    std::printf("click on \"Encerrar compartilhamento\" to the agent's \"end\": none within 120 s\n");
  } else {
    std::printf("click on \"Encerrar compartilhamento\" to the agent's \"end\": %.3f s\n",
                std::chrono::duration<double>(end->at - clicked).count());
  }
  const double after = web_processes_mib(program_pid, "after the end");
  std::this_thread::sleep_for(5s);
  const double settled = web_processes_mib(program_pid, "5 s later");
  if (viewing) std::printf("%d frames sent to the viewer\n", frames_sent.load());
  std::printf("web-engine memory: %.1f MiB before, %+.1f MiB after the end, %+.1f MiB 5 s later\n", before,
              after - before, settled - before);
  return 0;
}
