// A press from the technician and the end of the share, interleaved at the one point where they
// can meet: after the input handler has found the share live, before the press is injected.
#include <gtest/gtest.h>

#include <mutex>

#include "session/agent/agent_message_handlers.h"
#include "session/commands/session_commands.h"
#include "session/input/input_injection.h"
#include "support/command_call.h"
#include "support/fakes/recording_app_handle.h"

namespace varnolt {
namespace {

using nlohmann::json;

// Remembers which buttons the desktop holds down.
struct HeldButtons {
  std::mutex mutex;
  std::set<MouseButton> held;
};

class RecordingSynthesizer : public InputSynthesizer {
 public:
  explicit RecordingSynthesizer(std::shared_ptr<HeldButtons> buttons) : buttons_(std::move(buttons)) {}
  bool move_to(std::int32_t, std::int32_t) override { return true; }
  bool press(MouseButton b) override {
    std::lock_guard lock(buttons_->mutex);
    buttons_->held.insert(b);
    return true;
  }
  bool release(MouseButton b) override {
    std::lock_guard lock(buttons_->mutex);
    buttons_->held.erase(b);
    return true;
  }
  bool click(MouseButton) override { return true; }
  bool click_key(NamedKey) override { return true; }
  bool type_text(std::string_view) override { return true; }

 private:
  std::shared_ptr<HeldButtons> buttons_;
};

TEST(InputAndEndOfShare, APressThatMeetsTheEndIsNotLeftHeld) {
  const struct {
    const char* name;
    json end_args;
  } cases[] = {{"the share bar's stop", {{"role", "agent"}}}, {"the end of both roles", json::object()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto app = std::make_shared<testing::RecordingAppHandle>();
    auto state = std::make_shared<AppState>();
    auto buttons = std::make_shared<HeldButtons>();
    auto injector =
        std::make_shared<InputInjector>([buttons] { return std::make_unique<RecordingSynthesizer>(buttons); });
    state->release_held_input->set([injector] { injector->release_held(); });
    state->shared_session->set("s-1");
    state->sharing->set(true);

    auto [own, queue] = make_outgoing_queue();
    bool interleaved = false;
    AgentHandlerContext context{app, AgentCells::of(*state), own,
                                [&](const json& m, std::uint32_t fw, std::uint32_t fh, std::uint32_t sw,
                                    std::uint32_t sh, Point origin, const std::function<bool()>& admitted) {
                                  // The handler found the share live; the user ends it right now.
                                  interleaved = testing::call_command(end_session, c.end_args, app, state).resolved;
                                  injector->inject(m, fw, fh, sw, sh, origin, admitted);
                                }};
    handle_agent_text(R"({"type":"input","session_id":"s-1","kind":"mouse","action":"down","x":5,"y":5})", context);

    EXPECT_TRUE(interleaved);
    EXPECT_FALSE(state->sharing->get());
    std::lock_guard lock(buttons->mutex);
    EXPECT_TRUE(buttons->held.empty()) << "a button pressed as the share ended stays held";
    app->stop();
  }
}

}  // namespace
}  // namespace varnolt
