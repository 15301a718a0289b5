// The page in the real program's WebKitGTK window under Xvfb, against the test relay: the main
// screen renders, a frame stream sent by the relay is decoded and drawn in the viewer, a double
// click acts once, and neither the context menu, the reload keys nor a drop replaces the page.
// Screenshots are left in the build's window-shots folder (page_window_main.png,
// page_window_viewer.png, page_window_waiting.png and the others named below).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "relay/test_relay.h"
#include "session/media/h264_encoder.h"
#include "shell/app_context.h"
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
using ::testing::HasSubstr;
using testing::TestRelay;

std::string run(const std::string& command) { return testing::shell_output(command); }

using testing::ProgramProcess;

struct Rgb {
  int r, g, b;
};

// The window's pixels, read with XGetImage.
class WindowImage {
 public:
  WindowImage(const std::string& display_name, unsigned long window) {
    Display* display = XOpenDisplay(display_name.c_str());
    if (!display) return;
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(display, window, &attributes)) {
      XImage* image = XGetImage(display, window, 0, 0, attributes.width, attributes.height, AllPlanes, ZPixmap);
      if (image) {
        width_ = attributes.width;
        height_ = attributes.height;
        pixels_.reserve(static_cast<std::size_t>(width_) * height_);
        for (int y = 0; y < height_; ++y) {
          for (int x = 0; x < width_; ++x) {
            const unsigned long p = XGetPixel(image, x, y);
            pixels_.push_back(
                {static_cast<int>((p >> 16) & 0xff), static_cast<int>((p >> 8) & 0xff), static_cast<int>(p & 0xff)});
          }
        }
        XDestroyImage(image);
      }
    }
    XCloseDisplay(display);
  }

  int width() const { return width_; }
  int height() const { return height_; }
  Rgb at(int x, int y) const { return pixels_[static_cast<std::size_t>(y) * width_ + x]; }

  // Pixels that differ from the other image's (of the same size) in any channel.
  int differing(const WindowImage& other) const {
    if (other.pixels_.size() != pixels_.size()) return static_cast<int>(pixels_.size());
    int n = 0;
    for (std::size_t i = 0; i < pixels_.size(); ++i) {
      const Rgb& a = pixels_[i];
      const Rgb& b = other.pixels_[i];
      n += a.r != b.r || a.g != b.g || a.b != b.b;
    }
    return n;
  }

  // Pixels within `tolerance` of the colour in every channel.
  int count(Rgb colour, int tolerance = 0) const {
    int n = 0;
    for (const Rgb& p : pixels_) {
      if (std::abs(p.r - colour.r) <= tolerance && std::abs(p.g - colour.g) <= tolerance &&
          std::abs(p.b - colour.b) <= tolerance) {
        ++n;
      }
    }
    return n;
  }

 private:
  int width_ = 0;
  int height_ = 0;
  std::vector<Rgb> pixels_;
};

// How long the program may take to register with the relay: a sanitizer build on a busy machine
// starts its web engine slowly.
constexpr auto kStartBound = 90s;

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  for (auto end = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < end;) {
    if (done()) return true;
    std::this_thread::sleep_for(200ms);
  }
  return done();
}

// A 640 x 360 picture of four flat quarters with a white square that moves with `index`.
constexpr std::uint32_t kPictureWidth = 640;
constexpr std::uint32_t kPictureHeight = 360;
constexpr Rgb kQuarters[4] = {{32, 96, 192}, {200, 64, 32}, {32, 168, 64}, {232, 200, 40}};

testing::OwnedFrame picture(int index) {
  std::vector<std::uint8_t> rgb(std::size_t{kPictureWidth} * kPictureHeight * 3);
  for (std::uint32_t y = 0; y < kPictureHeight; ++y) {
    for (std::uint32_t x = 0; x < kPictureWidth; ++x) {
      const bool square = x >= 40 + 40u * index && x < 120 + 40u * index && y >= 140 && y < 220;
      const Rgb q = kQuarters[(y >= kPictureHeight / 2) * 2 + (x >= kPictureWidth / 2)];
      std::uint8_t* p = &rgb[(std::size_t{y} * kPictureWidth + x) * 3];
      p[0] = static_cast<std::uint8_t>(square ? 255 : q.r);
      p[1] = static_cast<std::uint8_t>(square ? 255 : q.g);
      p[2] = static_cast<std::uint8_t>(square ? 255 : q.b);
    }
  }
  return testing::OwnedFrame(rgb, kPictureWidth, kPictureHeight);
}

bool is_text_of_type(const TestRelay::Record& r, TestRelay::Role role, TestRelay::Direction direction,
                     const std::string& type) {
  return r.role == role && r.direction == direction && r.kind == TestRelay::Kind::Text && testing::type_of(r) == type;
}

// The program in its own home and on its own display, pointed at a test relay.
class PageWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    relay.start();
    ASSERT_TRUE(xvfb.ok());
    dirs.set_env("DISPLAY", xvfb.display());
    dirs.set_env("WAYLAND_DISPLAY", std::nullopt);
    dirs.set_env("VARNOLT_WS_BASE", relay.url());
    env = "DISPLAY=" + xvfb.display() + " ";
    program.emplace(dirs.root() / "stderr.txt");
  }
  std::string stderr_text() const { return testing::read_file(dirs.root() / "stderr.txt"); }
  // For a failure's message: whether the program still runs, and what it wrote to standard error.
  std::string program_state() {
    if (!exit_status) exit_status = program->wait(0ms);
    return (exit_status ? "the program ended with status " + std::to_string(*exit_status)
                        : std::string("the program runs")) +
           "; its standard error:\n" + stderr_text();
  }
  // The program's visible window, waited for; 0 when none appears.
  unsigned long program_window() const {
    std::string id;
    eventually(
        [&] {
          id = run(env + "xdotool search --onlyvisible --name '^Varnolt$' 2>/dev/null | head -n 1");
          while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
          return !id.empty();
        },
        30s);
    return id.empty() ? 0 : std::stoul(id);
  }

  // The program's window, looked up for each step: the id found at the start was seen to go
  // invalid while the program ran on, on a busy machine.
  std::string window_id() const { return std::to_string(program_window()); }
  WindowImage window_image() const { return WindowImage(xvfb.display(), program_window()); }

  // The main screen in the page's colours: background, cards, primary buttons.
  bool main_screen_shown() const {
    const WindowImage image = window_image();
    return image.count({0x0f, 0x13, 0x1c}) > 50000 && image.count({0x1c, 0x20, 0x28}) > 50000 &&
           image.count({0x31, 0x98, 0xdc}) > 3000;
  }
  static int welcomes(const std::vector<TestRelay::Record>& log) {
    int n = 0;
    for (const auto& r : log) n += is_text_of_type(r, TestRelay::Role::Agent, TestRelay::Direction::Out, "welcome");
    return n;
  }
  // The web view's focus ring (not the lighter blue of a button) crosses the row `y` near `x`.
  bool focus_ring_near(int x, int y) const {
    const WindowImage image = window_image();
    if (y < 0 || y >= image.height()) return false;
    int run_length = 0;
    for (int i = std::max(0, x - 450); i < std::min(image.width(), x + 300); ++i) {
      const Rgb p = image.at(i, y);
      run_length = p.r < 90 && p.g > 90 && p.g < 135 && p.b > 160 ? run_length + 1 : 0;
      if (run_length >= 2) return true;
    }
    return false;
  }
  // Types 999999999 into the page's number field and presses "Conectar". The web view keeps the
  // order of keys, but a click can be handled after keys typed behind it: so the field is clicked
  // until it shows the focus, and the rest is keys only (Tab past the password field and
  // "Apenas visualização" to the button, and Return).
  void type_number_and_connect() {
    ASSERT_TRUE(eventually(
        [&] {
          run(env + "xdotool mousemove --window " + window_id() + " 1010 183 click 1");
          return eventually([&] { return focus_ring_near(1010, 183); }, 3s);
        },
        30s))
        << "the number field shows no focus";
    run(env + "xdotool type --delay 30 999999999");
    run(env + "xdotool key Tab Tab Tab Return");
  }
  // Still the program's page: it renders, its connect reaches the relay, and the relay has seen
  // one agent connection and one welcome (a page loaded again would start the agent again).
  void expect_page_in_place_with_one_agent() {
    EXPECT_TRUE(main_screen_shown()) << "the page is gone";
    type_number_and_connect();
    EXPECT_TRUE(relay.wait_for(
        [](const TestRelay::Record& r) {
          return is_text_of_type(r, TestRelay::Role::Console, TestRelay::Direction::In, "connect");
        },
        15s))
        << "the page's connect did not reach the relay";

    int agent_connections = 0;
    for (const auto& r : relay.log())
      agent_connections += r.role == TestRelay::Role::Agent && r.kind == TestRelay::Kind::Opened;
    EXPECT_EQ(agent_connections, 1) << stderr_text();
    EXPECT_EQ(welcomes(relay.log()), 1);
  }

  testing::ScopedUserDirs dirs;
  TestRelay relay;
  testing::Xvfb xvfb{1920, 1080};
  std::string env;
  std::optional<ProgramProcess> program;  // ends first, before the display and the relay
  std::optional<int> exit_status;         // once program_state() has seen the program end
};

TEST_F(PageWindowTest, MainScreenRendersAndTheViewerDrawsTheRelaysFrames) {
  // The agent registers: the page has called start_agent after its first render.
  ASSERT_TRUE(relay.wait_for(
      [](const TestRelay::Record& r) {
        return is_text_of_type(r, TestRelay::Role::Agent, TestRelay::Direction::Out, "welcome");
      },
      kStartBound))
      << stderr_text();

  ASSERT_NE(program_window(), 0u) << "no visible window named Varnolt";
  ASSERT_TRUE(eventually([&] { return main_screen_shown(); }, 30s)) << "the main screen did not render";
  run(env + "import -window " + window_id() + " " + testing::window_shot_path("page_window_main.png") + " 2>/dev/null");

  // Connect to a device the relay does not know and leaves unanswered: the test answers in its
  // place.
  relay.leave_unknown_connects_unanswered(true);
  type_number_and_connect();
  auto connect = relay.wait_for(
      [](const TestRelay::Record& r) {
        return is_text_of_type(r, TestRelay::Role::Console, TestRelay::Direction::In, "connect");
      },
      15s);
  ASSERT_TRUE(connect.has_value()) << "no connect from the page";
  EXPECT_EQ(nlohmann::json::parse(connect->data).value("target", ""), "999999999");
  const int console = connect->connection;
  relay.send_text(console,
                  R"({"hostname":"pc-remoto","session_id":"s-page","type":"session_ready","varnolt_id":"123"})");
  // The test plays the agent, which keeps its session live: after 12 s without a keepalive the
  // viewer would say that the signal is lost, over the picture, and take no mouse.
  std::jthread keepalive([&](std::stop_token stop) {
    std::mutex mutex;
    std::condition_variable_any pace;
    for (std::unique_lock lock(mutex); !stop.stop_requested(); pace.wait_for(lock, stop, 1s, [] { return false; }))
      relay.send_text(console, R"({"session_id":"s-page","type":"keepalive"})");
  });

  std::optional<EncoderState> encoder;
  for (int i = 0; i < 4; ++i) {
    auto packet = encode_frame(encoder, "s-page", picture(i).frame, false);
    ASSERT_TRUE(packet.has_value());
    relay.send_binary(console, *packet);
    std::this_thread::sleep_for(66ms);
  }

  // The four quarters and the square, each as a large patch of its colour.
  const int quarter = static_cast<int>(kPictureWidth * kPictureHeight / 4);
  ASSERT_TRUE(eventually(
      [&] {
        const WindowImage image = window_image();
        for (const Rgb& q : kQuarters) {
          if (image.count(q, 16) < quarter * 6 / 10) return false;
        }
        return image.count({255, 255, 255}, 16) > 80 * 80 * 6 / 10;
      },
      20s))
      << "the viewer did not draw the frames";
  run(env + "import -window " + window_id() + " " + testing::window_shot_path("page_window_viewer.png") +
      " 2>/dev/null");

  // A request for this program's own device, shown while the viewer shows and then withdrawn,
  // renders the page twice while the remote screen stays still: the picture stays. The request
  // is withdrawn once the window shows it (shows anything new).
  std::optional<int> agent;
  for (const auto& r : relay.log())
    if (is_text_of_type(r, TestRelay::Role::Agent, TestRelay::Direction::Out, "welcome")) agent = r.connection;
  ASSERT_TRUE(agent.has_value());
  // The window as it stays once the last frame is drawn: two readings alike.
  std::optional<WindowImage> viewer;
  EXPECT_TRUE(eventually(
      [&] {
        WindowImage now = window_image();
        const bool still = viewer && now.differing(*viewer) == 0;
        viewer = std::move(now);
        return still;
      },
      20s))
      << "the viewer did not go still";
  relay.send_text(*agent, R"({"type":"session_request","session_id":"s-own","technician":"pc-tecnico"})");
  EXPECT_TRUE(eventually([&] { return window_image().differing(*viewer) > 200; }, 30s))
      << "the window did not show the request";
  relay.send_text(*agent, R"({"type":"session_ended","session_id":"s-own"})");
  const auto picture_shows = [&] {
    const WindowImage image = window_image();
    for (const Rgb& q : kQuarters) {
      if (image.count(q, 16) < quarter * 6 / 10) return false;
    }
    return true;
  };
  EXPECT_TRUE(eventually(picture_shows, 20s)) << "the picture is gone; " << program_state();
  run(env + "import -window " + window_id() + " " + testing::window_shot_path("page_window_viewer_rendered.png") +
      " 2>/dev/null");

  // The mouse over the picture goes back to the relay as input. The viewer takes it once the
  // page has drawn the state after the withdrawal: the mouse moves again until input comes.
  const auto is_input = [console](const TestRelay::Record& r) {
    return r.connection == console && is_text_of_type(r, TestRelay::Role::Console, TestRelay::Direction::In, "input");
  };
  std::optional<TestRelay::Record> input;
  for (int i = 0; !input && i < 30; ++i) {
    run(env + "xdotool mousemove --window " + window_id() + " " + std::to_string(640 + 10 * (i % 2)) + " 450");
    input = relay.wait_for(is_input, 2s);
  }
  ASSERT_TRUE(input.has_value()) << "no input from the viewer; " << program_state();
  const auto message = nlohmann::json::parse(input->data);
  EXPECT_EQ(message.value("kind", ""), "mouse");
  EXPECT_EQ(message.value("action", ""), "move");
  EXPECT_EQ(message.value("session_id", ""), "s-page");
}

// A double click on "Cancelar conexão" cancels once: the main screen that its first click brings
// back has the autostart box under the pointer, and the second click leaves it (unticking it
// would remove the autostart entry).
TEST_F(PageWindowTest, ADoubleClickOnCancelLeavesTheAutostartEntryAsItWas) {
  const std::filesystem::path entry = dirs.config_home() / "autostart" / "varnolt.desktop";
  std::filesystem::create_directories(entry.parent_path());
  const std::string entry_text = "[Desktop Entry]\nType=Application\nName=Varnolt\nExec=varnolt\n";
  testing::write_file(entry, entry_text);
  ASSERT_TRUE(relay.wait_until([&](const auto& log) { return welcomes(log) == 1; }, 30s)) << stderr_text();
  ASSERT_NE(program_window(), 0u) << "no visible window named Varnolt";
  ASSERT_TRUE(eventually([&] { return main_screen_shown(); }, 30s)) << "the main screen did not render";

  run(env + "import -window " + window_id() + " " + testing::window_shot_path("page_window_autostart.png") +
      " 2>/dev/null");

  relay.leave_unknown_connects_unanswered(true);
  const auto connects = [](const std::vector<TestRelay::Record>& log) {
    return std::count_if(log.begin(), log.end(), [](const TestRelay::Record& r) {
      return is_text_of_type(r, TestRelay::Role::Console, TestRelay::Direction::In, "connect");
    });
  };
  type_number_and_connect();
  ASSERT_TRUE(relay.wait_until([&](const auto& log) { return connects(log) == 1; }, 15s)) << "no connect";
  run(env + "import -window " + window_id() + " " + testing::window_shot_path("page_window_waiting.png") +
      " 2>/dev/null");

  // "Cancelar conexão", at a spot that the autostart box's label covers on the main screen.
  run(env + "xdotool mousemove --window " + window_id() + " 515 470 click --repeat 2 --delay 40 1");
  ASSERT_TRUE(relay.wait_for(
      [](const TestRelay::Record& r) {
        return is_text_of_type(r, TestRelay::Role::Console, TestRelay::Direction::In, "end");
      },
      15s))
      << "the cancel did not reach the relay";
  // A later click on "Conectar" reaches the relay once the page has handled both clicks, and the
  // program the command that either made.
  run(env + "xdotool mousemove --window " + window_id() + " 895 356 click 1");
  ASSERT_TRUE(relay.wait_until([&](const auto& log) { return connects(log) == 2; }, 15s)) << "no second connect";
  run(env + "import -window " + window_id() + " " + testing::window_shot_path("page_window_cancelled.png") +
      " 2>/dev/null");
  ASSERT_TRUE(std::filesystem::exists(entry)) << "the autostart entry was removed";
  EXPECT_EQ(testing::read_file(entry), entry_text);
}

// The windows shown directly on the root: the program's, and any menu or popup it opens.
int viewable_top_windows(const std::string& display_name) {
  Display* display = XOpenDisplay(display_name.c_str());
  if (!display) return -1;
  Window root_return = 0, parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  int viewable = 0;
  if (XQueryTree(display, DefaultRootWindow(display), &root_return, &parent, &children, &count)) {
    for (unsigned int i = 0; i < count; ++i) {
      XWindowAttributes attributes{};
      if (XGetWindowAttributes(display, children[i], &attributes) && attributes.map_state == IsViewable) ++viewable;
    }
    if (children) XFree(children);
  }
  XCloseDisplay(display);
  return viewable;
}

TEST_F(PageWindowTest, ContextMenuAndReloadKeysLeaveThePageInPlaceWithOneAgent) {
  ASSERT_TRUE(relay.wait_until([&](const auto& log) { return welcomes(log) == 1; }, kStartBound)) << stderr_text();

  ASSERT_NE(program_window(), 0u) << "no visible window named Varnolt";
  ASSERT_TRUE(eventually([&] { return main_screen_shown(); }, 30s)) << "the main screen did not render";
  const std::string id = window_id();
  const int shown = viewable_top_windows(xvfb.display());

  // A right click on the page and the context-menu key: no menu opens.
  run(env + "xdotool mousemove --window " + id + " 400 300 click 3 sleep 0.5");
  EXPECT_EQ(viewable_top_windows(xvfb.display()), shown) << "a menu opened on the right click";
  run(env + "xdotool key Escape mousemove --window " + id + " 400 300 key Menu sleep 0.5");
  EXPECT_EQ(viewable_top_windows(xvfb.display()), shown) << "a menu opened on the context-menu key";
  run(env + "xdotool key Escape");

  // Reload keys: the page is not loaded again (a new load would call start_agent again and
  // render anew).
  run(env + "xdotool mousemove --window " + id + " 400 300 key F5 sleep 0.3 key ctrl+r sleep 0.3 key ctrl+shift+r");
  std::this_thread::sleep_for(2s);

  expect_page_in_place_with_one_agent();
}

// The root coordinates of a window's middle.
std::optional<std::pair<int, int>> window_middle(const std::string& display_name, unsigned long window) {
  Display* display = XOpenDisplay(display_name.c_str());
  if (!display) return std::nullopt;
  std::optional<std::pair<int, int>> middle;
  XWindowAttributes attributes{};
  int x = 0, y = 0;
  Window child = 0;
  if (XGetWindowAttributes(display, window, &attributes) &&
      XTranslateCoordinates(display, window, DefaultRootWindow(display), attributes.width / 2, attributes.height / 2,
                            &x, &y, &child)) {
    middle = {x, y};
  }
  XCloseDisplay(display);
  return middle;
}

TEST_F(PageWindowTest, DroppedFileAndLinkLeaveThePageInPlaceWithOneAgent) {
  ASSERT_TRUE(relay.wait_until([&](const auto& log) { return welcomes(log) == 1; }, kStartBound)) << stderr_text();
  const unsigned long window = program_window();
  ASSERT_NE(window, 0u) << "no visible window named Varnolt";
  ASSERT_TRUE(eventually([&] { return main_screen_shown(); }, 30s)) << "the main screen did not render";
  const auto middle = window_middle(xvfb.display(), window);
  ASSERT_TRUE(middle.has_value());

  const std::filesystem::path file = dirs.root() / "relatorio.txt";
  testing::write_file(file, "um arquivo qualquer\n");
  const std::string link = std::string(kPageOrigin) + "/index.html";  // the page itself: a reload
  const auto drag = [&](int x, int y, const std::string& item) {
    return run(env + VARNOLT_XDND_DRAG " " + std::to_string(x) + " " + std::to_string(y) + " '" + item + "'");
  };

  // The drag source first drops both onto a window that takes drops, beside the program's.
  {
    const std::filesystem::path received = dirs.root() / "drop_target.out";
    ProgramProcess target({VARNOLT_DROP_TARGET, "1500", "100", "300", "200"}, received,
                          dirs.root() / "drop_target.err");
    ASSERT_TRUE(eventually([&] { return testing::read_file(received).find("ready") != std::string::npos; }, 60s))
        << testing::read_file(dirs.root() / "drop_target.err");
    EXPECT_THAT(drag(1650, 200, file.string()), HasSubstr("accepted\nsent text/uri-list\nfinished\n"));
    EXPECT_THAT(drag(1650, 200, link), HasSubstr("accepted\nsent text/uri-list\nfinished\n"));
    EXPECT_TRUE(eventually(
        [&] {
          const std::string text = testing::read_file(received);
          return text.find("received file://" + file.string() + "\n") != std::string::npos &&
                 text.find("received " + link + "\n") != std::string::npos;
        },
        30s))
        << testing::read_file(received);
  }

  // The same drops on the middle of the program's window: the window answers, and refuses them.
  char target[64];
  std::snprintf(target, sizeof target, "target 0x%lx version 5\n", window);
  for (const std::string& item : {file.string(), link})
    EXPECT_EQ(drag(middle->first, middle->second, item), std::string(target) + "refused\n") << item;
  std::this_thread::sleep_for(2s);

  expect_page_in_place_with_one_agent();
}

}  // namespace
}  // namespace varnolt
