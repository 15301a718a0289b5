// The real program's WebKitGTK window under Xvfb, against the test relay: a request for this
// program's own device that arrives while its viewer shows another device takes none of the
// keys and clicks meant for the remote. They all reach the relay as input, and nothing answers
// the request. Screenshots are left in the build's window-shots folder (viewer_request_window*.png).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "relay/test_relay.h"
#include "session/media/h264_encoder.h"
#include "support/i420_frame.h"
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

std::string run(const std::string& command) { return testing::shell_output(command); }

struct Rgb {
  int r, g, b;
};

// Pixels of the window within `tolerance` of each colour, read with XGetImage.
std::vector<int> count_colours(const std::string& display_name, unsigned long window, const std::vector<Rgb>& colours,
                               int tolerance) {
  std::vector<int> counts(colours.size(), 0);
  Display* display = XOpenDisplay(display_name.c_str());
  if (!display) return counts;
  XWindowAttributes attributes{};
  if (XGetWindowAttributes(display, window, &attributes)) {
    XImage* image = XGetImage(display, window, 0, 0, attributes.width, attributes.height, AllPlanes, ZPixmap);
    if (image) {
      for (int y = 0; y < attributes.height; ++y) {
        for (int x = 0; x < attributes.width; ++x) {
          const unsigned long p = XGetPixel(image, x, y);
          const int r = static_cast<int>((p >> 16) & 0xff), g = static_cast<int>((p >> 8) & 0xff),
                    b = static_cast<int>(p & 0xff);
          for (std::size_t i = 0; i < colours.size(); ++i) {
            counts[i] += std::abs(r - colours[i].r) <= tolerance && std::abs(g - colours[i].g) <= tolerance &&
                         std::abs(b - colours[i].b) <= tolerance;
          }
        }
      }
      XDestroyImage(image);
    }
  }
  XCloseDisplay(display);
  return counts;
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  for (auto end = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < end;) {
    if (done()) return true;
    std::this_thread::sleep_for(200ms);
  }
  return done();
}

// A 640 x 360 picture of four flat quarters.
constexpr std::uint32_t kWidth = 640;
constexpr std::uint32_t kHeight = 360;
const std::vector<Rgb> kQuarters = {{32, 96, 192}, {200, 64, 32}, {32, 168, 64}, {232, 200, 40}};

testing::OwnedFrame picture() {
  std::vector<std::uint8_t> rgb(std::size_t{kWidth} * kHeight * 3);
  for (std::uint32_t y = 0; y < kHeight; ++y) {
    for (std::uint32_t x = 0; x < kWidth; ++x) {
      const Rgb q = kQuarters[(y >= kHeight / 2) * 2 + (x >= kWidth / 2)];
      std::uint8_t* p = &rgb[(std::size_t{y} * kWidth + x) * 3];
      p[0] = static_cast<std::uint8_t>(q.r);
      p[1] = static_cast<std::uint8_t>(q.g);
      p[2] = static_cast<std::uint8_t>(q.b);
    }
  }
  return testing::OwnedFrame(rgb, kWidth, kHeight);
}

bool is_text(const TestRelay::Record& r, TestRelay::Role role, TestRelay::Direction direction,
             const std::string& type) {
  return r.role == role && r.direction == direction && r.kind == TestRelay::Kind::Text && testing::type_of(r) == type;
}

// The console's input messages that reached the relay, in order.
std::vector<nlohmann::json> inputs(const std::vector<TestRelay::Record>& log, int console) {
  std::vector<nlohmann::json> out;
  for (const auto& r : log) {
    if (r.connection == console && is_text(r, TestRelay::Role::Console, TestRelay::Direction::In, "input"))
      out.push_back(nlohmann::json::parse(r.data));
  }
  return out;
}

std::vector<std::string> keys_of(const std::vector<nlohmann::json>& sent) {
  std::vector<std::string> keys;
  for (const auto& m : sent)
    if (m.value("kind", "") == "key") keys.push_back(m.value("key", ""));
  return keys;
}

int presses_of(const std::vector<nlohmann::json>& sent, const std::string& action) {
  return static_cast<int>(std::count_if(sent.begin(), sent.end(), [&](const nlohmann::json& m) {
    return m.value("kind", "") == "mouse" && m.value("action", "") == action;
  }));
}

TEST(ViewerRequestWindowTest, ARequestWhileTheViewerShowsTakesNoKeyOrClickMeantForTheRemote) {
  testing::ScopedUserDirs dirs;
  TestRelay relay;
  relay.start();
  testing::Xvfb xvfb{1920, 1080};
  ASSERT_TRUE(xvfb.ok());
  dirs.set_env("DISPLAY", xvfb.display());
  dirs.set_env("WAYLAND_DISPLAY", std::nullopt);
  dirs.set_env("VARNOLT_WS_BASE", relay.url());
  const std::string env = "DISPLAY=" + xvfb.display() + " ";
  std::optional<testing::ProgramProcess> program;  // ends first, before the display and the relay
  program.emplace(dirs.root() / "stderr.txt");
  const auto stderr_text = [&] { return testing::read_file(dirs.root() / "stderr.txt"); };

  auto welcome = relay.wait_for(
      [](const TestRelay::Record& r) {
        return is_text(r, TestRelay::Role::Agent, TestRelay::Direction::Out, "welcome");
      },
      30s);
  ASSERT_TRUE(welcome.has_value()) << stderr_text();
  const int agent = welcome->connection;

  std::string id;
  eventually(
      [&] {
        id = run(env + "xdotool search --onlyvisible --name '^Varnolt$' 2>/dev/null | head -n 1");
        while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
        return !id.empty();
      },
      30s);
  ASSERT_FALSE(id.empty()) << "no visible window named Varnolt";
  const unsigned long window = std::stoul(id);
  // The main screen: its primary buttons' colour.
  ASSERT_TRUE(eventually(
      [&] {
        return count_colours(xvfb.display(), window, {{0x31, 0x98, 0xdc}}, 0)[0] > 3000;
      },
      30s))
      << "the main screen did not render";

  // Connect to a device that the relay leaves unanswered; the test answers in its place. The web
  // view hands keys to the page one at a time and a click can overtake those still queued.
  relay.leave_unknown_connects_unanswered(true);
  run(env + "xdotool mousemove --window " + id + " 1010 183 click 1 sleep 0.3 type --delay 30 999999999");
  std::this_thread::sleep_for(1500ms);
  run(env + "xdotool mousemove --window " + id + " 895 356 click 1");
  auto connect = relay.wait_for(
      [](const TestRelay::Record& r) {
        return is_text(r, TestRelay::Role::Console, TestRelay::Direction::In, "connect");
      },
      15s);
  ASSERT_TRUE(connect.has_value()) << "no connect from the page";
  const int console = connect->connection;
  relay.send_text(console,
                  R"({"hostname":"pc-remoto","session_id":"s-view","type":"session_ready","varnolt_id":"123"})");
  std::optional<EncoderState> encoder;
  const testing::OwnedFrame still = picture();
  const auto send_frame = [&] {
    auto packet = encode_frame(encoder, "s-view", still.frame, false);
    if (packet) relay.send_binary(console, *packet);
  };
  const int quarter = static_cast<int>(kWidth * kHeight / 4);
  const auto picture_shows = [&] {
    for (int n : count_colours(xvfb.display(), window, kQuarters, 16))
      if (n < quarter * 6 / 10) return false;
    return true;
  };
  // A frame each round, until one is decoded and drawn.
  ASSERT_TRUE(eventually(
      [&] {
        send_frame();
        return picture_shows();
      },
      20s))
      << "the viewer did not draw the picture";

  // A full-control request for this program's own device. Its Permitir (the primary colour, which
  // the viewer has nowhere else) shows; once its calm is over, the technician goes on working.
  relay.send_text(agent, R"({"type":"session_request","session_id":"s-own","technician":"pc-estranho"})");
  ASSERT_TRUE(eventually(
      [&] {
        return count_colours(xvfb.display(), window, {{0x31, 0x98, 0xdc}}, 0)[0] > 2000;
      },
      15s))
      << "the request does not show";
  std::this_thread::sleep_for(1s);  // longer than the calm before Permitir answers
  run(env + "import -window " + id + " " + testing::window_shot_path("viewer_request_window.png") + " 2>/dev/null");
  EXPECT_TRUE(picture_shows()) << "the request covers the picture";

  // Clicks on the picture where the main screen's dialog has its Permitir and Recusar, then
  // "hello", Tab, Space, Enter and Escape.
  run(env + "xdotool mousemove --window " + id + " 498 455 click 1 sleep 0.3 mousemove --window " + id +
      " 600 455 click 1 sleep 0.3 type --delay 60 hello");
  run(env + "xdotool key --delay 150 Tab space Return Escape");
  const std::vector<std::string> typed = {"h", "e", "l", "l", "o", "Tab", " ", "Enter", "Escape"};
  EXPECT_TRUE(
      relay.wait_until([&](const auto& log) { return keys_of(inputs(log, console)).size() >= typed.size(); }, 15s))
      << "keys did not reach the relay";
  const auto sent = inputs(relay.log(), console);
  EXPECT_EQ(keys_of(sent), typed);
  EXPECT_EQ(presses_of(sent, "down"), 2) << "the clicks on the picture did not reach the relay";
  EXPECT_EQ(presses_of(sent, "up"), 2);
  for (const auto& m : sent) EXPECT_EQ(m.value("session_id", ""), "s-view");

  // Nothing answered the request, and it still shows.
  for (const auto& r : relay.log())
    EXPECT_FALSE(is_text(r, TestRelay::Role::Agent, TestRelay::Direction::In, "auth_response")) << r.data;
  EXPECT_GT(count_colours(xvfb.display(), window, {{0x31, 0x98, 0xdc}}, 0)[0], 2000) << "the request is gone";
  run(env + "import -window " + id + " " + testing::window_shot_path("viewer_request_window_after.png") +
      " 2>/dev/null");
}

}  // namespace
}  // namespace varnolt
