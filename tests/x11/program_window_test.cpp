// The real program under Xvfb: its one window, its page, closing it, and start-up without a display.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "support/program_process.h"
#include "support/scoped_user_dirs.h"
#include "support/shell_output.h"
#include "support/window_shots.h"
#include "support/xvfb.h"

// Last: Xlib's macros (None, Status) would clash with the headers above.
#include <X11/Xlib.h>

namespace varnolt {
namespace {

using namespace std::chrono_literals;

std::string run(const std::string& command) { return testing::shell_output(command); }

using testing::ProgramProcess;

// The visible window named Varnolt on the display of `env`, waited for; empty when none appears. A
// sanitizer build on a busy machine can take a minute to show it.
std::string program_window_id(const std::string& env) {
  std::string id;
  for (auto end = std::chrono::steady_clock::now() + 90s; id.empty() && std::chrono::steady_clock::now() < end;) {
    id = run(env + "xdotool search --onlyvisible --name '^Varnolt$' 2>/dev/null | head -n 1");
    while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
    if (id.empty()) std::this_thread::sleep_for(100ms);
  }
  return id;
}

// The window's size and the minimum size it asks of the window manager.
void expect_window_size(const std::string& env, const std::string& id, int width, int height, int min_width,
                        int min_height) {
  const std::string info = run(env + "xwininfo -id " + id);
  EXPECT_NE(info.find("Width: " + std::to_string(width) + "\n"), std::string::npos) << info;
  EXPECT_NE(info.find("Height: " + std::to_string(height) + "\n"), std::string::npos) << info;
  const std::string hints = run(env + "xprop -id " + id + " WM_NORMAL_HINTS");
  const std::string minimum = "minimum size: " + std::to_string(min_width) + " by " + std::to_string(min_height);
  EXPECT_NE(hints.find(minimum), std::string::npos) << hints;
}

// Screenshots of the window into `shot` until it shows more than the plain background.
bool page_drawn(const std::string& env, const std::string& id, const std::string& shot) {
  for (auto end = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < end;) {
    run(env + "import -window " + id + " " + shot + " 2>/dev/null");
    if (std::atoi(run("identify -format %k " + shot + " 2>/dev/null").c_str()) > 1) return true;
    std::this_thread::sleep_for(250ms);
  }
  return false;
}

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dirs_.set_env("VARNOLT_WS_BASE", "ws://127.0.0.1:1");
    dirs_.set_env("WAYLAND_DISPLAY", std::nullopt);
  }
  testing::ScopedUserDirs dirs_;
};

TEST_F(ProgramTest, OpensItsWindowWithThePageAndEndsWhenTheWindowCloses) {
  testing::Xvfb xvfb;
  ASSERT_TRUE(xvfb.ok());
  dirs_.set_env("DISPLAY", xvfb.display());
  const std::string env = "DISPLAY=" + xvfb.display() + " ";
  ProgramProcess program(dirs_.root() / "stderr.txt");

  // The window: title "Varnolt", 1280 x 800, no smaller than 960 x 640, with the icon.
  const std::string id = program_window_id(env);
  ASSERT_FALSE(id.empty()) << "no window named Varnolt";
  expect_window_size(env, id, 1280, 800, 960, 640);
  std::string icon = run(env + "xprop -id " + id + " -len 16 -f _NET_WM_ICON 32c _NET_WM_ICON");
  EXPECT_EQ(icon.rfind("_NET_WM_ICON(CARDINAL) = 256, 256", 0), 0u) << icon;

  // The page loads: the window shows more than the plain background.
  EXPECT_TRUE(page_drawn(env, id, (dirs_.root() / "window.png").string())) << "the window stayed blank";

  // Start-up made the per-user folder.
  EXPECT_TRUE(std::filesystem::is_directory(dirs_.varnolt_folder()));

  ASSERT_TRUE(testing::send_delete_window(xvfb.display(), std::stoul(id)));
  EXPECT_EQ(program.wait(15s), 0) << testing::read_file(dirs_.root() / "stderr.txt");
}

TEST_F(ProgramTest, OnAScreenSmallerThanTheWindowItOpensNoLargerThanTheScreen) {
  testing::Xvfb xvfb{800, 600};
  ASSERT_TRUE(xvfb.ok());
  dirs_.set_env("DISPLAY", xvfb.display());
  const std::string env = "DISPLAY=" + xvfb.display() + " ";
  ProgramProcess program(dirs_.root() / "stderr.txt");

  const std::string id = program_window_id(env);
  ASSERT_FALSE(id.empty()) << "no window named Varnolt";
  expect_window_size(env, id, 800, 600, 800, 600);
  EXPECT_TRUE(page_drawn(env, id, testing::window_shot_path("program_window_800x600.png")))
      << "the window stayed blank";

  ASSERT_TRUE(testing::send_delete_window(xvfb.display(), std::stoul(id)));
  EXPECT_EQ(program.wait(15s), 0) << testing::read_file(dirs_.root() / "stderr.txt");
}

TEST_F(ProgramTest, WithoutADisplayEndsWith101AndTheCause) {
  dirs_.set_env("DISPLAY", std::nullopt);
  ProgramProcess program(dirs_.root() / "stderr.txt");
  EXPECT_EQ(program.wait(30s), 101);
  std::string err = testing::read_file(dirs_.root() / "stderr.txt");
  EXPECT_EQ(err.rfind("erro ao iniciar Varnolt: ", 0), 0u) << err;
  EXPECT_NE(err.find("cannot open display"), std::string::npos) << err;
}

}  // namespace
}  // namespace varnolt
