// The colours of the agent's screen in the console's real WebKitGTK window: an agent streams its
// Xvfb screen of four flat colours through the test relay, and the console program on a screen
// of its own shows it. Screenshots are left in the build's window-shots folder (viewer_colour_WxH.png).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <nlohmann/json.hpp>

#include "app/x11_desktop.h"
#include "core/access_password.h"
#include "relay/test_relay.h"
#include "session/agent/agent_supervisor.h"
#include "support/fakes/capture_threads.h"
#include "support/fakes/recording_app_handle.h"
#include "support/program_process.h"
#include "support/scoped_user_dirs.h"
#include "support/shell_output.h"
#include "support/window_shots.h"
#include "support/xvfb.h"

// Last: Xlib's macros (None, Status) would clash with the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace varnolt {
namespace {

using namespace std::chrono_literals;
using testing::TestRelay;

struct Rgb {
  int r, g, b;
};
constexpr std::array<Rgb, 4> kQuarters = {{{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 0, 255}}};
constexpr int kTolerance = 10;

unsigned long pixel_of(Rgb c) { return (static_cast<unsigned long>(c.r) << 16) | (c.g << 8) | c.b; }

// A window over the whole screen that shows the four quarters for as long as it lives.
class QuarterScreen {
 public:
  QuarterScreen(const std::string& display_name, int width, int height) {
    display_ = XOpenDisplay(display_name.c_str());
    if (!display_) return;
    const Window root = DefaultRootWindow(display_);
    const int depth = DefaultDepth(display_, DefaultScreen(display_));
    const Pixmap pixmap = XCreatePixmap(display_, root, width, height, depth);
    const GC gc = XCreateGC(display_, pixmap, 0, nullptr);
    for (int q = 0; q < 4; ++q) {
      XSetForeground(display_, gc, pixel_of(kQuarters[q]));
      const int x0 = (q % 2) * (width / 2), y0 = (q / 2) * (height / 2);
      XFillRectangle(display_, pixmap, gc, x0, y0, q % 2 ? width - x0 : width / 2, q / 2 ? height - y0 : height / 2);
    }
    XFreeGC(display_, gc);
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.background_pixmap = pixmap;
    const Window window = XCreateWindow(display_, root, 0, 0, width, height, 0, CopyFromParent, InputOutput,
                                        CopyFromParent, CWOverrideRedirect | CWBackPixmap, &attributes);
    XFreePixmap(display_, pixmap);
    XMapRaised(display_, window);
    XSync(display_, False);
  }
  ~QuarterScreen() {
    if (display_) XCloseDisplay(display_);
  }
  QuarterScreen(const QuarterScreen&) = delete;
  QuarterScreen& operator=(const QuarterScreen&) = delete;
  bool ok() const { return display_ != nullptr; }

 private:
  Display* display_ = nullptr;
};

// How the window shows each quarter's colour: the pixels within the tolerance, and the mean of
// those within a wider one (what a wrong conversion turned the colour into).
struct Shown {
  std::array<int, 4> exact{};
  std::array<Rgb, 4> near_mean{};
  std::array<int, 4> near{};

  std::string describe() const {
    std::ostringstream out;
    for (int q = 0; q < 4; ++q) {
      out << "(" << kQuarters[q].r << "," << kQuarters[q].g << "," << kQuarters[q].b << "): " << exact[q]
          << " pixels within " << kTolerance << ", " << near[q] << " within 64, their mean (" << near_mean[q].r << ","
          << near_mean[q].g << "," << near_mean[q].b << "); ";
    }
    return out.str();
  }
};

Shown window_colours(const std::string& display_name, unsigned long window) {
  Shown shown;
  Display* display = XOpenDisplay(display_name.c_str());
  if (!display) return shown;
  XWindowAttributes attributes{};
  if (XGetWindowAttributes(display, window, &attributes)) {
    XImage* image = XGetImage(display, window, 0, 0, attributes.width, attributes.height, AllPlanes, ZPixmap);
    if (image) {
      std::array<std::array<long, 3>, 4> sums{};
      for (int y = 0; y < attributes.height; ++y)
        for (int x = 0; x < attributes.width; ++x) {
          const unsigned long p = XGetPixel(image, x, y);
          const Rgb c{static_cast<int>((p >> 16) & 0xff), static_cast<int>((p >> 8) & 0xff),
                      static_cast<int>(p & 0xff)};
          for (int q = 0; q < 4; ++q) {
            const int d = std::max(
                {std::abs(c.r - kQuarters[q].r), std::abs(c.g - kQuarters[q].g), std::abs(c.b - kQuarters[q].b)});
            if (d <= kTolerance) ++shown.exact[q];
            if (d <= 64) {
              ++shown.near[q];
              sums[q][0] += c.r, sums[q][1] += c.g, sums[q][2] += c.b;
            }
          }
        }
      for (int q = 0; q < 4; ++q)
        if (shown.near[q] > 0)
          shown.near_mean[q] = {static_cast<int>(sums[q][0] / shown.near[q]),
                                static_cast<int>(sums[q][1] / shown.near[q]),
                                static_cast<int>(sums[q][2] / shown.near[q])};
      XDestroyImage(image);
    }
  }
  XCloseDisplay(display);
  return shown;
}

bool is_text_of_type(const TestRelay::Record& r, TestRelay::Role role, TestRelay::Direction direction,
                     const std::string& type) {
  return r.role == role && r.direction == direction && r.kind == TestRelay::Kind::Text && testing::type_of(r) == type;
}

// Each quarter shows in the viewer, at its colour, as a patch at least this large in the window.
constexpr int kMinQuarterPixels = 40000;

class ViewerColourWindow : public ::testing::TestWithParam<std::pair<int, int>> {};

TEST_P(ViewerColourWindow, TheAgentsFlatColoursShowInTheConsolesWindowAsTheyAre) {
  const auto [width, height] = GetParam();
  const std::string size = std::to_string(width) + "x" + std::to_string(height);
  testing::ScopedUserDirs dirs;
  TestRelay relay;
  relay.start();
  relay.leave_unknown_connects_unanswered(true);

  // The agent, in this process, on a screen of the size under test.
  testing::Xvfb agent_screen(width, height);
  ASSERT_TRUE(agent_screen.ok());
  QuarterScreen quarters(agent_screen.display(), width, height);
  ASSERT_TRUE(quarters.ok());
  dirs.set_env("DISPLAY", agent_screen.display());
  ASSERT_TRUE(store_access_password("4321").ok());
  auto app = std::make_shared<testing::RecordingAppHandle>();
  auto capture_threads = std::make_shared<testing::CaptureThreads>();
  AppState state;
  AgentLayers layers = agent_layers_on(x11_desktop());
  layers.capture = capture_threads->counted(std::move(layers.capture));
  boost::asio::co_spawn(app->runtime(), agent_loop(app, relay.url(), AgentCells::of(state), std::move(layers)),
                        [](std::exception_ptr) {});
  auto agent = relay.wait_for_connection(TestRelay::Role::Agent, 0, 30s);
  ASSERT_TRUE(agent);

  // The console: the real program in a home and on a screen of its own.
  testing::Xvfb console_screen(1920, 1080);
  ASSERT_TRUE(console_screen.ok());
  const auto home = dirs.root() / "console";
  const std::string env = "DISPLAY=" + console_screen.display() + " ";
  std::optional<testing::ProgramProcess> console;
  console.emplace(std::vector<std::string>{"/usr/bin/env", "DISPLAY=" + console_screen.display(),
                                           "HOME=" + home.string(), "XDG_CONFIG_HOME=" + (home / "config").string(),
                                           "XDG_DATA_HOME=" + (home / "data").string(),
                                           "VARNOLT_WS_BASE=" + relay.url(), VARNOLT_BINARY},
                  dirs.root() / "console.out", dirs.root() / "console.err");
  const auto console_log = [&] { return testing::read_file(dirs.root() / "console.err"); };

  // The console's page is up once its own agent has registered; its window is found by name.
  ASSERT_TRUE(relay.wait_until(
      [&](const std::vector<TestRelay::Record>& log) {
        int welcomes = 0;
        for (const auto& r : log)
          welcomes += is_text_of_type(r, TestRelay::Role::Agent, TestRelay::Direction::Out, "welcome");
        return welcomes >= 2;
      },
      60s))
      << console_log();
  std::string id;
  for (auto end = std::chrono::steady_clock::now() + 30s; id.empty() && std::chrono::steady_clock::now() < end;) {
    id = testing::shell_output(env + "xdotool search --onlyvisible --name '^Varnolt$' 2>/dev/null | head -n 1");
    while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
    if (id.empty()) std::this_thread::sleep_for(200ms);
  }
  ASSERT_FALSE(id.empty()) << "no visible window named Varnolt";
  const unsigned long window = std::stoul(id);

  // The console asks for a number that the relay leaves to the test; it is typed until the
  // connect arrives, since the page may not have taken the keys yet.
  std::optional<TestRelay::Record> connect;
  for (auto end = std::chrono::steady_clock::now() + 60s; !connect && std::chrono::steady_clock::now() < end;) {
    testing::shell_output(env + "xdotool mousemove --window " + id + " 1010 183 click --repeat 3 1 sleep 0.3 " +
                          "type --delay 30 999999999");
    std::this_thread::sleep_for(1500ms);
    testing::shell_output(env + "xdotool mousemove --window " + id + " 895 356 click 1");
    connect = relay.wait_for(
        [](const TestRelay::Record& r) {
          return is_text_of_type(r, TestRelay::Role::Console, TestRelay::Direction::In, "connect");
        },
        5s);
  }
  ASSERT_TRUE(connect) << "no connect from the console's page";
  const int console_connection = connect->connection;
  relay.send_text(console_connection,
                  R"({"hostname":"pc-remoto","session_id":"s-cor","type":"session_ready","varnolt_id":"123"})");

  // The agent shares its screen for the same session; the relay carries each of its frames on to
  // the console, and the last key frame again while the window does not show the colours yet.
  relay.send_text(*agent, R"({"type":"session_request","session_id":"s-cor","technician":"Bia","password":"4321"})");
  std::size_t forwarded = 0;
  std::string last_key;
  auto last_sent = std::chrono::steady_clock::now();
  Shown shown;
  const auto all_shown = [&] {
    for (int q = 0; q < 4; ++q)
      if (shown.exact[q] < kMinQuarterPixels) return false;
    return true;
  };
  for (auto end = std::chrono::steady_clock::now() + 45s; std::chrono::steady_clock::now() < end;) {
    std::vector<std::string> frames;
    for (const auto& r : relay.log())
      if (r.connection == *agent && r.direction == TestRelay::Direction::In && r.kind == TestRelay::Kind::Binary)
        frames.push_back(r.data);
    for (; forwarded < frames.size(); ++forwarded) {
      const std::string& packet = frames[forwarded];
      const std::size_t n = packet.size() > 5 ? static_cast<unsigned char>(packet[5]) : 0;
      if (packet.size() > 14 + n && packet[14 + n] == 1) last_key = packet;
      relay.send_binary(console_connection, packet);
      last_sent = std::chrono::steady_clock::now();
    }
    shown = window_colours(console_screen.display(), window);
    if (all_shown()) break;
    if (!last_key.empty() && std::chrono::steady_clock::now() - last_sent > 3s) {
      relay.send_binary(console_connection, last_key);
      last_sent = std::chrono::steady_clock::now();
    }
    std::this_thread::sleep_for(200ms);
  }
  testing::shell_output(env + "import -window " + id + " " +
                        testing::window_shot_path("viewer_colour_" + size + ".png") + " 2>/dev/null");
  EXPECT_FALSE(last_key.empty()) << "the agent sent no key frame";
  EXPECT_TRUE(all_shown()) << size << ": " << shown.describe() << console_log();

  console.reset();
  relay.stop();
  EXPECT_TRUE(app->wait_for("agent://status", 1, 10s));
  EXPECT_TRUE(capture_threads->wait_until_none(10s)) << "a capture thread still runs";
  app->stop();
}

INSTANTIATE_TEST_SUITE_P(ScreenSizes, ViewerColourWindow,
                         ::testing::Values(std::pair{1920, 1080}, std::pair{1366, 768}, std::pair{640, 480}),
                         [](const auto& info) {
                           return std::to_string(info.param.first) + "x" + std::to_string(info.param.second);
                         });

}  // namespace
}  // namespace varnolt
