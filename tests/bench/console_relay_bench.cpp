// Console side through the test relay on loopback: frames per second from an agent-side
// connection to the console's "console://frame" events, the delay of one frame from the
// agent's send to the emission, and the delay of send_input to the "input" at the agent side.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "relay/test_relay.h"
#include "session/commands/session_commands.h"
#include "session/media/frame_packet.h"
#include "session/relay/relay_protocol.h"
#include "support/command_call.h"
#include "support/fakes/recording_app_handle.h"
#include "support/scoped_user_dirs.h"
#include "support/ws_test_client.h"

namespace {

using namespace varnolt;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void print_delays(const char* what, std::vector<double> delays) {
  if (delays.empty()) {
    std::printf("%-44s no samples\n", what);
    return;
  }
  std::sort(delays.begin(), delays.end());
  const auto at = [&](double q) {
    return delays[std::min(delays.size() - 1, static_cast<std::size_t>(q * delays.size()))];
  };
  std::printf("%-44s n=%zu  median %.3f ms  p95 %.3f ms  max %.3f ms\n", what, delays.size(), at(0.5), at(0.95),
              delays.back());
}

// Frame-event times by sequence number (carried in the packet's width).
class FrameClock {
 public:
  void record(std::uint32_t seq) {
    std::lock_guard lock(mutex_);
    seen_[seq] = Clock::now();
  }
  bool wait_for(std::uint32_t seq, std::chrono::seconds timeout) {
    const auto until = Clock::now() + timeout;
    while (Clock::now() < until) {
      {
        std::lock_guard lock(mutex_);
        if (seen_.contains(seq)) return true;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return false;
  }
  std::map<std::uint32_t, Clock::time_point> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  std::mutex mutex_;
  std::map<std::uint32_t, Clock::time_point> seen_;
};

}  // namespace

int main() {
  try {
    testing::ScopedUserDirs dirs;
    testing::TestRelay relay;
    relay.start();
    auto app = std::make_shared<testing::RecordingAppHandle>(2);
    auto state = std::make_shared<AppState>();
    state->ws_base = relay.url();

    FrameClock frames;
    // Events are timed in the hook, as the page would get them; the recording itself is cleared
    // as we go so the benchmark does not grow without end.
    app->on_emit([&](const testing::RecordedEvent& e) {
      if (e.name == "console://frame") frames.record(e.payload.at("width").get<std::uint32_t>());
    });

    testing::WsTestClient agent(relay.url() + "/ws/agent");
    agent.send_text(hello_message("bench", "127.0.0.1", "linux", std::nullopt));
    const std::string number = parse_relay_json(agent.next_text().value()).at("varnolt_id");

    testing::call_command(connect_to, {{"target", number}, {"technician", "bench"}, {"viewOnly", false}}, app, state);
    const json request = parse_relay_json(agent.next_text().value());
    const std::string id = request.at("session_id");
    agent.send_text(auth_response_message(true, id));
    if (!app->wait_for("console://ready")) throw std::runtime_error("no session_ready");

    std::uint32_t seq = 0;
    const auto packet = [&](std::size_t payload_size) {
      return write_frame_packet({id, ++seq, 720, false, std::string(payload_size, '\x42')}).value();
    };

    // Throughput: packets sent back to back, each written before the next.
    for (std::size_t size : {std::size_t{2'000}, std::size_t{30'000}, std::size_t{250'000}}) {
      const int count = size > 100'000 ? 300 : 2000;
      const std::uint32_t first = seq + 1;
      const auto start = Clock::now();
      for (int i = 0; i < count; ++i) agent.send(OutgoingMessage::binary(packet(size)));
      if (!frames.wait_for(seq, std::chrono::seconds(60))) throw std::runtime_error("frames lost");
      const auto elapsed = frames.seen()[seq] - start;
      std::printf("throughput, payload %7zu B: %5d frames in %8.1f ms = %8.0f frames/s (first seq %u)\n", size, count,
                  ms(elapsed), count / (ms(elapsed) / 1000.0), first);
    }

    // Delay: one packet at a time at 60 per second, from the agent's send to the emission.
    for (std::size_t size : {std::size_t{2'000}, std::size_t{30'000}, std::size_t{250'000}}) {
      std::vector<double> delays;
      std::map<std::uint32_t, Clock::time_point> sent_at;
      for (int i = 0; i < 300; ++i) {
        const std::string bytes = packet(size);
        const std::uint32_t mine = seq;
        const auto sent = Clock::now();
        sent_at[mine] = sent;
        agent.send(OutgoingMessage::binary(bytes));
        if (!frames.wait_for(mine, std::chrono::seconds(5))) throw std::runtime_error("frame lost");
        delays.push_back(ms(frames.seen()[mine] - sent));
        std::this_thread::sleep_for(std::chrono::microseconds(16'667));
      }
      char label[64];
      std::snprintf(label, sizeof label, "frame delay, payload %zu B", size);
      print_delays(label, delays);

      // The two hops, from the relay's record: agent to relay, relay's write done to the event.
      std::vector<double> to_relay, from_relay;
      const auto seen = frames.seen();
      for (const auto& r : relay.log()) {
        if (r.kind != testing::TestRelay::Kind::Binary) continue;
        auto packet_view = read_frame_packet(r.data);
        if (!packet_view || !sent_at.contains(packet_view->width)) continue;
        if (r.direction == testing::TestRelay::Direction::In) {
          to_relay.push_back(ms(r.at - sent_at[packet_view->width]));
        } else {
          from_relay.push_back(ms(seen.at(packet_view->width) - r.at));
        }
      }
      print_delays("  of which agent send to relay read", to_relay);
      print_delays("  of which relay write done to event", from_relay);
    }

    // Input: send_input on the console to the "input" text at the agent side.
    std::vector<double> input_delays;
    for (int i = 0; i < 300; ++i) {
      const auto called = Clock::now();
      testing::call_command(
          send_input, {{"kind", "mouse"}, {"x", i}, {"y", 1.5}, {"button", "left"}, {"action", "move"}}, app, state);
      auto text = agent.next_text();
      const auto arrived = Clock::now();
      if (!text) throw std::runtime_error("input lost");
      if (parse_relay_json(*text).at("x").get<double>() != i) throw std::runtime_error("input out of order");
      input_delays.push_back(ms(arrived - called));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    print_delays("input delay, send_input to the agent side", input_delays);
    app->stop();
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "console_relay_bench: %s\n", e.what());
    return 1;
  }
}
