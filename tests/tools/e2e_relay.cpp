// The test relay for the end-to-end run and the benchmarks: the relay of tests/relay on
// 127.0.0.1, with its traffic written to standard output and messages of the caller's own
// sent through it.
//
// Standard output: the relay's URL on the first line, then one JSON object per record:
//   {"t": ms on the monotonic clock, "conn": id, "role": "agent"|"console", "dir": "in"|"out",
//    "kind": "opened"|"text"|"binary"|"ping"|"pong"|"close"|"closed", "size": bytes,
//    "text": the data of a text, opened or closed record (first 4096 bytes),
//    "session": a frame packet's session id, "keyframe": its keyframe flag}
// Standard input, one JSON object per line:
//   {"send": "text"|"binary", "conn": id, "data": text} or with "b64": base64 bytes, or with
//   "size": n and "fill": one character (a message of n times that character), optionally
//   after a "head" text;
//   {"send": "close"|"drop", "conn": id}.
// The relay ends when its standard input closes.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "relay/test_relay.h"

namespace {

using nlohmann::json;
using varnolt::testing::TestRelay;

const char* kind_name(TestRelay::Kind kind) {
  switch (kind) {
    case TestRelay::Kind::Opened:
      return "opened";
    case TestRelay::Kind::Text:
      return "text";
    case TestRelay::Kind::Binary:
      return "binary";
    case TestRelay::Kind::Ping:
      return "ping";
    case TestRelay::Kind::Pong:
      return "pong";
    case TestRelay::Kind::Close:
      return "close";
    case TestRelay::Kind::Closed:
      return "closed";
  }
  return "?";
}

double monotonic_ms(TestRelay::Clock::time_point at) {
  return std::chrono::duration<double, std::milli>(at.time_since_epoch()).count();
}

json summary(const TestRelay::Record& r) {
  json line = {{"t", monotonic_ms(r.at)},
               {"conn", r.connection},
               {"role", r.role == TestRelay::Role::Agent ? "agent" : "console"},
               {"dir", r.direction == TestRelay::Direction::In ? "in" : "out"},
               {"kind", kind_name(r.kind)},
               {"size", r.data.size()}};
  if (r.kind == TestRelay::Kind::Binary) {
    // "VNFR", codec, n, session id, width, height, keyframe byte.
    if (r.data.size() >= 6 && r.data.compare(0, 4, "VNFR") == 0) {
      const std::size_t n = static_cast<unsigned char>(r.data[5]);
      if (r.data.size() >= 15 + n) {
        line["session"] = r.data.substr(6, n);
        line["keyframe"] = (static_cast<unsigned char>(r.data[14 + n]) & 1) != 0;
      }
    }
  } else if (r.kind != TestRelay::Kind::Ping && r.kind != TestRelay::Kind::Pong) {
    line["text"] = r.data.substr(0, 4096);
  }
  return line;
}

std::string message_of(const json& command) {
  if (command.contains("data")) return command["data"].get<std::string>();
  if (command.contains("b64")) {
    auto bytes = varnolt::base64_decode(command["b64"].get<std::string>());
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
  }
  std::string head = command.value("head", "");
  const std::size_t size = command.value("size", std::size_t{0});
  const std::string fill = command.value("fill", "x");
  return head + std::string(size, fill.empty() ? 'x' : fill[0]);
}

}  // namespace

int main(int argc, char** argv) {
  unsigned long port = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--port" && i + 1 < argc) {
      port = std::strtoul(argv[++i], nullptr, 10);
    } else {
      std::cerr << "usage: e2e_relay [--port N]\n";
      return 2;
    }
  }
  TestRelay relay;
  try {
    relay.start(static_cast<std::uint16_t>(port));
  } catch (const std::exception& e) {
    std::cerr << "e2e_relay: " << e.what() << "\n";
    return 1;
  }
  std::cout << relay.url() << std::endl;

  std::thread writer([&] {
    std::size_t seen = 0;
    for (;;) {
      std::vector<json> lines;
      relay.wait_until(
          [&](const std::vector<TestRelay::Record>& records) {
            for (; seen < records.size(); ++seen) lines.push_back(summary(records[seen]));
            return !lines.empty();
          },
          std::chrono::milliseconds(200));
      for (const auto& line : lines) std::cout << line.dump(-1, ' ', false, json::error_handler_t::replace) << "\n";
      std::cout.flush();
    }
  });

  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    const json command = json::parse(line, nullptr, false);
    if (!command.is_object() || !command.contains("send") || !command.contains("conn")) {
      std::cerr << "e2e_relay: cannot read command " << line.substr(0, 200) << "\n";
      continue;
    }
    const std::string send = command["send"].get<std::string>();
    const int conn = command["conn"].get<int>();
    if (send == "text")
      relay.send_text(conn, message_of(command));
    else if (send == "binary")
      relay.send_binary(conn, message_of(command));
    else if (send == "close")
      relay.send_close(conn);
    else if (send == "drop")
      relay.drop(conn);
  }
  // Standard input closed: the caller is gone.
  std::_Exit(0);
}
