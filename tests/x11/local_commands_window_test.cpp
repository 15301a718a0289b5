// The four local commands as a page calls them: through the real WebKitGTK shell into the
// real dispatch_command, with the per-user files in a temporary home.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "app/dispatch_command.h"
#include "app/runtime.h"
#include "shell/app_context.h"
#include "shell/gtk/gtk_shell.h"
#include "support/fakes/screenless_desktop.h"
#include "support/scoped_user_dirs.h"
#include "support/shell_page.h"
#include "support/xvfb.h"

namespace varnolt {
namespace {

using nlohmann::json;

// A minimal page whose only content is the module script served as /assets/local.js.
const char* kIndex = R"(<!doctype html><html><head><meta charset="utf-8"></head>
<body><script type="module" src="/assets/local.js"></script></body></html>)";

// Each step answers {ok, keys} or {err}; the page reports them all, then waits for the test.
const char* kScript = R"JS(
const invoke = (cmd, args = {}) => window.webkit.messageHandlers.varnolt.postMessage({cmd, args});
const call = (cmd, args) => invoke(cmd, args).then(
  (v) => ({ok: v, keys: v && typeof v === "object" ? Object.keys(v) : null}),
  (e) => ({err: e instanceof Error ? e.message : String(e)}));
(async () => {
  const steps = [];
  steps.push(await call("access_status"));
  steps.push(await call("set_access_password", {password: "abc", autostart: true}));
  steps.push(await call("set_access_password", {password: "segredo", autostart: "yes"}));
  steps.push(await call("set_access_password", {password: "segredo"}));
  steps.push(await call("set_access_password", {password: "segredo", autostart: true}));
  steps.push(await call("access_status"));
  steps.push(await call("set_autostart", {enabled: false}));
  steps.push(await call("set_autostart", {}));
  steps.push(await call("clear_access_password"));
  steps.push(await call("clear_access_password"));
  steps.push(await call("set_autostart", {enabled: true}));
  steps.push(await call("Access_status"));
  await invoke("test_report", {steps});
})().catch((e) => invoke("test_report", {crash: String(e)}));
)JS";

TEST(LocalCommandsInTheWindow, AnswersReachThePageAndTheFilesChange) {
  testing::Xvfb xvfb;
  ASSERT_TRUE(xvfb.ok());
  testing::ScopedUserDirs dirs;
  dirs.set_env("DISPLAY", xvfb.display());
  // WAYLAND_DISPLAY is cleared, so the shell has only the Xvfb display to use.
  dirs.set_env("WAYLAND_DISPLAY", std::nullopt);
  dirs.set_env("VARNOLT_WS_BASE", "ws://127.0.0.1:1");
  testing::PageFiles page({{"/index.html", kIndex}, {"/assets/local.js", kScript}});

  Runtime runtime(2);
  json report;
  // The handler reads this by reference; it is assigned right after build, before run_until_closed
  // lets any message arrive.
  webview::Application* app = nullptr;
  const std::filesystem::path access_file = dirs.varnolt_folder() / "access.json";
  const std::filesystem::path autostart_entry = dirs.config_home() / "autostart" / "varnolt.desktop";
  bool files_after_set = false;

  webview::Builder builder;
  // test_report keeps the page's results, resolves the call and closes the window; every other
  // command goes to dispatch_command. Only the second access_status runs while access.json exists,
  // so files_after_set records the autostart entry as it stood at step 5.
  builder.manage(std::make_shared<AppState>()).runtime(runtime.executor()).invoke_handler([&](Invocation inv) {
    if (inv.command == "test_report") {
      report = inv.args;
      inv.resolve(nullptr);
      app->close();
      return true;
    }
    if (inv.command == "access_status" && std::filesystem::exists(access_file))
      files_after_set = std::filesystem::exists(autostart_entry);
    return dispatch_command(std::move(inv), testing::screenless_desktop());
  });
  auto built = builder.build(build_app_context(page.table()));
  app = built.get();
  // The window runs until the page reports, or for at most 90 s.
  testing::run_until_closed(*app, std::chrono::seconds(90));

  ASSERT_TRUE(report.contains("steps")) << report.dump(1);
  const json& s = report["steps"];
  ASSERT_EQ(s.size(), 12u) << s.dump(1);
  // Besides the values, the expected answer fixes Object.keys order: hasPassword, then autostart.
  auto status = [](bool has_password, bool autostart) {
    return json{{"ok", {{"hasPassword", has_password}, {"autostart", autostart}}},
                {"keys", {"hasPassword", "autostart"}}};
  };
  EXPECT_EQ(s[0], status(false, false));
  // A password of three characters is refused. The next two steps fail on the type or absence of
  // autostart rather than on the password.
  EXPECT_EQ(s[1], (json{{"err", "A senha deve ter pelo menos 4 caracteres."}}));
  EXPECT_NE(s[2].value("err", "").find("`autostart`"), std::string::npos) << s[2];
  EXPECT_NE(s[3].value("err", "").find("missing required key autostart"), std::string::npos) << s[3];
  EXPECT_EQ(s[4], status(true, true));
  EXPECT_EQ(s[5], status(true, true));
  // Turning autostart off leaves the password in place.
  EXPECT_EQ(s[6], status(true, false));
  EXPECT_NE(s[7].value("err", "").find("`enabled`"), std::string::npos) << s[7];
  EXPECT_EQ(s[8], status(false, false));
  // Clearing a password that is already gone answers the same as the first clear.
  EXPECT_EQ(s[9], status(false, false));
  // Autostart can be turned on with no password stored.
  EXPECT_EQ(s[10], status(false, true));
  // Command names are matched with their exact case.
  EXPECT_EQ(s[11], (json{{"err", "command Access_status not found"}}));

  EXPECT_TRUE(files_after_set);  // access.json and the autostart entry both existed at step 5
  // The clear removed access.json, while the last set_autostart left the autostart entry in place.
  EXPECT_FALSE(std::filesystem::exists(access_file));
  EXPECT_TRUE(std::filesystem::exists(autostart_entry));
}

}  // namespace
}  // namespace varnolt
