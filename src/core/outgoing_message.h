#pragma once

#include <string>

#include "base/unbounded_queue.h"

namespace varnolt {

// One element of a relay connection's outgoing queue. Commands queue Text only. A Close ends the
// connection from this side once what was queued before it has gone out (the agent's writer).
struct OutgoingMessage {
  enum class Kind { Text, Binary, Ping, Pong, Close };
  Kind kind = Kind::Text;
  std::string data;  // JSON text, or raw bytes

  static OutgoingMessage text(std::string s) { return {Kind::Text, std::move(s)}; }
  static OutgoingMessage binary(std::string b) { return {Kind::Binary, std::move(b)}; }
  static OutgoingMessage ping(std::string b) { return {Kind::Ping, std::move(b)}; }
  static OutgoingMessage pong(std::string b) { return {Kind::Pong, std::move(b)}; }
  static OutgoingMessage close() { return {Kind::Close, {}}; }
  bool operator==(const OutgoingMessage&) const = default;
};

using OutgoingSender = QueueSender<OutgoingMessage>;
using OutgoingReceiver = QueueReceiver<OutgoingMessage>;

inline std::pair<OutgoingSender, OutgoingReceiver> make_outgoing_queue() {
  return make_unbounded_queue<OutgoingMessage>();
}

}  // namespace varnolt
