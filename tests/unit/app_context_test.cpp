/*
 * Checks the application's startup context and the helpers around it. build_app_context over the
 * embedded files is compared field by field with fixed values and with files read from the source
 * tree. The shell command list is counted per plugin and probed for exact-match refusals, and
 * parse_semver and same_origin are driven by tables. The startup thread and the Runtime executor
 * are tested for stack size, for the caller waiting, and for surviving a throwing task. Each test
 * builds its own objects, so the tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <pthread.h>

#include <cerrno>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <thread>

#include <boost/asio/post.hpp>

#include "app/run_app.h"
#include "app/runtime.h"
#include "shell/app_context.h"
#include "shell/embedded_files.h"
#include "shell/page_permissions.h"

namespace varnolt {
namespace {

// Reads a file under the root named by the VARNOLT_SOURCE_DIR build definition, in binary mode so
// bytes compare exactly; a missing file records a failure and yields an empty string, so the
// caller's comparison fails instead of the test stopping.
std::string read_source(const std::string& relative) {
  std::ifstream in(std::string(VARNOLT_SOURCE_DIR) + "/" + relative, std::ios::binary);
  EXPECT_TRUE(in) << relative;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Assembles four bytes as a big-endian 32-bit value, the byte order of PNG header fields: bytes 00
// 00 01 00 give 256. p must point at four readable bytes.
std::uint32_t be32(const unsigned char* p) { return std::uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }

TEST(AppContext, FixedValues) {
  AppContext context = build_app_context(embedded_files());
  EXPECT_EQ(context.product_name, "Varnolt");
  EXPECT_EQ(context.version, "0.1.0");
  EXPECT_EQ(context.package.version, (SemVer{0, 1, 0}));
  EXPECT_EQ(context.package.name, "varnolt-app");
  EXPECT_EQ(context.package.description, "Varnolt desktop client");
  EXPECT_EQ(context.identifier, "app.varnolt.desktop");
  EXPECT_EQ(context.window.label, "main");
  EXPECT_EQ(context.window.title, "Varnolt");
  EXPECT_EQ(context.window.width, 1280);
  EXPECT_EQ(context.window.height, 800);
  EXPECT_EQ(context.window.min_width, 960);
  EXPECT_EQ(context.window.min_height, 640);
  EXPECT_TRUE(context.window.resizable);
  EXPECT_TRUE(context.window.decorations);
#ifndef VARNOLT_DEV_URL
  // The fixed custom-scheme address is only expected when no development URL was compiled in; with
  // VARNOLT_DEV_URL defined the page address goes unchecked.
  EXPECT_EQ(context.page_url, "varnolt://localhost/");
#endif
  // The result of serve("/") is dereferenced unchecked, so the root must be served, and its bytes
  // must equal ui/index.html exactly.
  EXPECT_EQ(context.files.serve("/")->bytes, read_source("ui/index.html"));
  EXPECT_EQ(context.permissions.window, "main");
}

TEST(AppContext, WindowIconIsTheIconFile) {
  AppContext context = build_app_context(embedded_files());
  std::string png = read_source("icons/icon.png");
  // ASSERT so that the header checks below never run against an icon that differs from the file.
  ASSERT_EQ(std::string(context.icon_png.begin(), context.icon_png.end()), png);
  // PNG signature, then IHDR: 256 x 256, 8 bits per sample, colour type 6 (RGBA).
  ASSERT_GT(png.size(), 26u);
  // After the 8-byte signature come a 4-byte length and the chunk type at offsets 12 to 15, then
  // width at 16, height at 20, bit depth at 24 and colour type at 25; the size check guarantees
  // offset 25 exists.
  const auto* p = reinterpret_cast<const unsigned char*>(png.data());
  EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
  EXPECT_EQ(png.substr(12, 4), "IHDR");
  EXPECT_EQ(be32(p + 16), 256u);
  EXPECT_EQ(be32(p + 20), 256u);
  EXPECT_EQ(p[24], 8);
  EXPECT_EQ(p[25], 6);
}

TEST(PagePermissions, TheCoreDefaultSetAndWhatIsGranted) {
  std::map<std::string, int> per_plugin;
  std::set<std::string> keys;
  // Each command becomes a key in the same "plugin:<plugin>|<command>" form that allows() takes,
  // so a repeated plugin and command pair would leave the set smaller than the list.
  for (const ShellCommand& c : core_default_commands()) {
    ++per_plugin[std::string(c.plugin)];
    keys.insert("plugin:" + std::string(c.plugin) + "|" + std::string(c.command));
  }
  // Equal list and set sizes prove no pair repeats; the per-plugin counts below sum to the same 92
  // (8+4+5+22+8+1+12+4+28).
  EXPECT_EQ(core_default_commands().size(), 92u);
  EXPECT_EQ(keys.size(), 92u);
  EXPECT_EQ(per_plugin, (std::map<std::string, int>{{"app", 8},
                                                    {"event", 4},
                                                    {"image", 5},
                                                    {"menu", 22},
                                                    {"path", 8},
                                                    {"resources", 1},
                                                    {"tray", 12},
                                                    {"webview", 4},
                                                    {"window", 28}}));

  // Of the 92 core commands, only the event plugin's listen and unlisten are granted to the page.
  PagePermissions permissions = resolve_page_permissions();
  EXPECT_EQ(permissions.granted, (std::set<std::string, std::less<>>{"plugin:event|listen", "plugin:event|unlisten"}));
  EXPECT_TRUE(permissions.allows("plugin:event|listen"));
  EXPECT_TRUE(permissions.allows("plugin:event|unlisten"));
  // Matching is exact: a trailing space, a plugin with no command, an ungranted command of a
  // granted plugin, a plugin never listed and an unprefixed name are all refused.
  for (const char* refused : {"plugin:event|emit", "plugin:window|title", "plugin:path|join", "plugin:fs|read_file",
                              "plugin:event|listen ", "plugin:event", "access_status"})
    EXPECT_FALSE(permissions.allows(refused)) << refused;
  // The refusal text must start with the refused command followed by "not allowed" and must also
  // name a granted command.
  std::string text = permissions.refusal_text("plugin:window|title");
  EXPECT_EQ(text.find("plugin:window|title not allowed"), 0u) << text;
  EXPECT_NE(text.find("plugin:event|listen"), std::string::npos) << text;

  // Only the case-sensitive "plugin:" prefix decides, whatever follows it, so "plugin:anything"
  // counts and "Plugin:" does not.
  EXPECT_TRUE(is_shell_command("plugin:event|listen"));
  EXPECT_TRUE(is_shell_command("plugin:anything"));
  EXPECT_FALSE(is_shell_command("start_agent"));
  EXPECT_FALSE(is_shell_command("Plugin:event|listen"));
}

TEST(SemVer, Table) {
  EXPECT_EQ(parse_semver("0.1.0"), (SemVer{0, 1, 0}));
  EXPECT_EQ(parse_semver("10.20.30"), (SemVer{10, 20, 30}));
  // Only three dot-separated decimal numbers parse: no sign, space, letter prefix, leading zero,
  // empty or fourth part, and a part too large for its integer type is refused.
  for (const char* bad : {"", "0", "0.1", "0.1.", "0.1.0.0", "v0.1.0", "0.1.0 ", " 0.1.0", "0.01.0", "a.b.c", "0..1",
                          "99999999999.0.0", "-1.0.0"})
    EXPECT_FALSE(parse_semver(bad)) << bad;
}

TEST(SameOrigin, Table) {
  struct Case {
    const char* uri;
    const char* page;
    bool same;
  };
  // Origins compare scheme, host and port, ignoring case in scheme and host; path, query and
  // fragment don't matter, http's explicit port 80 equals an absent one, and a host that only
  // starts with the page's host doesn't match.
  const Case cases[] = {
      {"varnolt://localhost/", "varnolt://localhost/", true},
      {"varnolt://localhost/index.html?x#y", "varnolt://localhost/", true},
      {"VARNOLT://LOCALHOST/", "varnolt://localhost/", true},
      {"varnolt://localhost:1/", "varnolt://localhost/", false},
      {"varnolt://evil/", "varnolt://localhost/", false},
      {"varnolt://localhost.evil/", "varnolt://localhost/", false},
      {"http://localhost/", "varnolt://localhost/", false},
      {"about:blank", "varnolt://localhost/", false},
      {"data:text/html,x", "varnolt://localhost/", false},
      {"", "varnolt://localhost/", false},
      {"not a uri", "varnolt://localhost/", false},
      {"http://127.0.0.1:1420/", "http://127.0.0.1:1420", true},
      {"http://127.0.0.1:1421/", "http://127.0.0.1:1420", false},
      {"http://127.0.0.1/", "http://127.0.0.1:80", true},
      {"https://127.0.0.1:1420/", "http://127.0.0.1:1420", false},
  };
  for (const Case& c : cases) EXPECT_EQ(same_origin(c.uri, c.page), c.same) << c.uri << " vs " << c.page;
}

TEST(StartupThread, RunsWithAnEightMebibyteStackWhileTheCallerWaits) {
  // 8388608 bytes is 8 × 1024 × 1024.
  EXPECT_EQ(kStartupStackSize, 8388608u);
  std::size_t stack = 0;
  std::thread::id worker;
  // The worker reads its own stack size through the glibc call pthread_getattr_np and sleeps 50 ms
  // before recording its id, so the checks after the call only hold if the caller waited for the
  // thread.
  int rc = run_on_thread_with_stack(kStartupStackSize, [&] {
    pthread_attr_t attr;
    ASSERT_EQ(pthread_getattr_np(pthread_self(), &attr), 0);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    worker = std::this_thread::get_id();
  });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(stack, kStartupStackSize);  // written before the call returned: the caller waited
  EXPECT_NE(worker, std::this_thread::get_id());
}

TEST(StartupThread, AStackThatCannotBeHadIsAnError) {
  bool ran = false;
  // A stack of 2^60 bytes can't be had, so the call must return a nonzero code without ever
  // running the function.
  int rc = run_on_thread_with_stack(std::size_t(1) << 60, [&] { ran = true; });
  EXPECT_NE(rc, 0);
  EXPECT_FALSE(ran);
}

TEST(Runtime, RunsTasksOnItsThreadsAndSurvivesAFailingOne) {
  // What the tasks touch outlives the runtime, whose threads may still be in a task at the end.
  std::promise<std::thread::id> where;
  std::atomic<int> arrived = 0;
  std::promise<void> all;
  // Four threads; the throwing task is posted first so the following task shows the executor still
  // runs work after a failure.
  Runtime runtime(4);
  boost::asio::post(runtime.executor(), [] { throw std::runtime_error("a failing task"); });
  boost::asio::post(runtime.executor(), [&] { where.set_value(std::this_thread::get_id()); });
  auto future = where.get_future();
  // The 5-second bound turns a stuck runtime into a failure instead of a hung test.
  ASSERT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_NE(future.get(), std::this_thread::get_id());
  // Still four threads after the failure: four tasks that wait for each other all finish.
  for (int i = 0; i < 4; ++i)
    boost::asio::post(runtime.executor(), [&] {
      // Each task spins until all four have arrived, so the promise is only set when four tasks
      // run at once; a runtime left with fewer threads keeps them spinning and the wait times out.
      if (++arrived == 4) all.set_value();
      while (arrived < 4) std::this_thread::yield();
    });
  EXPECT_EQ(all.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

}  // namespace
}  // namespace varnolt
