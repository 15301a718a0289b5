// Hand-over figures of one agent connection on loopback:
//  - frames: from storing a packet in the frame channel to its last byte reaching the relay;
//  - input: from the relay writing an "input" message to the call of the injection layer.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <nlohmann/json.hpp>

#include "relay/test_relay.h"
#include "session/agent/agent_connection.h"
#include "support/fakes/capture_threads.h"
#include "support/fakes/recording_app_handle.h"
#include "support/scoped_user_dirs.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using varnolt::testing::TestRelay;

constexpr int kFrames = 400;
constexpr int kInputs = 1000;

void print(const char* what, std::vector<double> us, int expected) {
  if (us.empty()) {
    std::printf("%-44s no samples\n", what);
    return;
  }
  std::sort(us.begin(), us.end());
  auto at = [&](double q) { return us[std::min(us.size() - 1, static_cast<std::size_t>(q * us.size()))]; };
  std::printf("%-44s n=%zu/%d  median %.0f us  p95 %.0f us  max %.0f us\n", what, us.size(), expected, at(0.5),
              at(0.95), us.back());
}

int read_index(const std::string& bytes) {
  int i = -1;
  if (bytes.size() >= sizeof i) std::memcpy(&i, bytes.data(), sizeof i);
  return i;
}

}  // namespace

int main() {
  varnolt::testing::ScopedUserDirs dirs;
  TestRelay relay;
  relay.start();
  auto app = std::make_shared<varnolt::testing::RecordingAppHandle>(2);
  varnolt::AppState state;
  state.shared_session->set("bench");
  state.sharing->set(true);

  std::vector<Clock::time_point> stored(kFrames);
  std::vector<std::size_t> sizes(kFrames);
  std::atomic<bool> frames_done = false;
  std::mutex injected_mutex;
  std::vector<std::pair<int, Clock::time_point>> injected;

  varnolt::AgentLayers layers;
  auto captures = std::make_shared<varnolt::testing::CaptureThreads>();
  layers.capture = captures->counted([&](varnolt::CaptureLoopInputs in) {
    std::mt19937 rng(1);
    std::uniform_int_distribution<std::size_t> size(5 * 1024, 60 * 1024);
    std::this_thread::sleep_for(300ms);  // let "hello" and the first heartbeat go
    for (int i = 0; i < kFrames && in.running->load(); ++i) {
      std::string packet(size(rng), '\x5a');
      std::memcpy(packet.data(), &i, sizeof i);
      sizes[i] = packet.size();
      stored[i] = Clock::now();
      in.frames.send(std::move(packet));
      std::this_thread::sleep_for(10ms);
    }
    frames_done = true;
    while (in.running->load()) std::this_thread::sleep_for(10ms);
  });
  layers.inject = [&](const nlohmann::json& m, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t,
                      varnolt::Point, const std::function<bool()>&) {
    const auto now = Clock::now();
    std::lock_guard lock(injected_mutex);
    injected.emplace_back(m.value("x", -1.0), now);
  };

  boost::asio::co_spawn(app->runtime(),
                        varnolt::run_agent_connection(app, relay.url(), varnolt::AgentCells::of(state), layers),
                        [](std::exception_ptr, varnolt::Result<void>) {});
  auto id = relay.wait_for_connection(TestRelay::Role::Agent);
  if (!id) {
    std::fprintf(stderr, "the agent did not connect\n");
    return 1;
  }
  while (!frames_done) std::this_thread::sleep_for(50ms);
  std::this_thread::sleep_for(200ms);

  for (int i = 0; i < kInputs; ++i) {
    relay.send_text(
        *id,
        nlohmann::json{
            {"type", "input"}, {"session_id", "bench"}, {"kind", "mouse"}, {"action", "move"}, {"x", i}, {"y", 1}}
            .dump());
    std::this_thread::sleep_for(1ms);
  }
  relay.wait_until(
      [&](const auto&) {
        std::lock_guard lock(injected_mutex);
        return injected.size() == kInputs;
      },
      10s);

  std::vector<double> frame_us, input_us;
  std::vector<Clock::time_point> written(kInputs);
  for (const auto& r : relay.log()) {
    if (r.connection != *id) continue;
    if (r.kind == TestRelay::Kind::Binary && r.direction == TestRelay::Direction::In) {
      const int i = read_index(r.data);
      if (i >= 0 && i < kFrames)
        frame_us.push_back(std::chrono::duration<double, std::micro>(r.at - stored[i]).count());
    }
    if (r.kind == TestRelay::Kind::Text && r.direction == TestRelay::Direction::Out &&
        varnolt::testing::type_of(r) == "input") {
      const int i = nlohmann::json::parse(r.data).value("x", -1);
      if (i >= 0 && i < kInputs) written[i] = r.at;
    }
  }
  {
    std::lock_guard lock(injected_mutex);
    for (const auto& [i, at] : injected)
      if (i >= 0 && i < kInputs) input_us.push_back(std::chrono::duration<double, std::micro>(at - written[i]).count());
  }

  std::printf("frame packets of 5-60 KB, one every 10 ms, loopback\n");
  print("frame stored -> last byte at the relay", frame_us, kFrames);
  print("relay wrote \"input\" -> injection layer called", input_us, kInputs);

  relay.stop();
  if (!captures->wait_until_none(10s)) std::fprintf(stderr, "the capture thread still runs\n");
  app->stop();
  return 0;
}
