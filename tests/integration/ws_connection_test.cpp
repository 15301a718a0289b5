/*
 * Integration tests of WsConnection through WsTestClient against an in-process TestRelay started
 * before each test. Most tests open a client on the agent endpoint, drive traffic from one side
 * and check it on the other. The relay's log records each frame with its connection, direction and
 * kind. The client exposes received messages, reported control frames and how its receive side
 * ended. The last test needs no relay connection and checks only the error text of failed
 * connects.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include "relay/test_relay.h"
#include "session/relay/ws_connection.h"
#include "support/ws_test_client.h"

namespace varnolt {
namespace {

using ::testing::HasSubstr;
using testing::TestRelay;
using testing::WsTestClient;
using Kind = TestRelay::Kind;
using Direction = TestRelay::Direction;

class WsConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override { relay.start(); }

  // A client on the agent endpoint and the relay's id for it.
  std::pair<std::unique_ptr<WsTestClient>, int> open_agent() {
    auto client = std::make_unique<WsTestClient>(relay.url() + "/ws/agent");
    // last_id is passed back on each call and then replaced by the id found; a failed wait records
    // a test failure and leaves 0.
    auto id = relay.wait_for_connection(TestRelay::Role::Agent, last_id);
    EXPECT_TRUE(id);
    last_id = id.value_or(0);
    return {std::move(client), last_id};
  }

  // Waits on the relay log for the first record of this kind that came in on this connection, that
  // is, one the client sent.
  std::optional<TestRelay::Record> received(int connection, Kind kind) {
    return relay.wait_for([&](const TestRelay::Record& r) {
      return r.connection == connection && r.direction == Direction::In && r.kind == kind;
    });
  }

  TestRelay relay;
  int last_id = 0;
};

TEST_F(WsConnectionTest, TextAndBinaryBothWays) {
  auto [client, id] = open_agent();
  const std::string bytes("\x00\x01\xff\x80VNFR", 8);

  client->send(OutgoingMessage::text("olá"));
  client->send(OutgoingMessage::binary(bytes));
  // Waits until the binary message is logged. Entry 0 is not checked; the text and binary messages
  // are expected at entries 1 and 2.
  ASSERT_TRUE(relay.wait_until([&](const auto& log) { return log.size() >= 3 && log.back().kind == Kind::Binary; }));
  const auto log = relay.log();
  EXPECT_EQ(log[1].kind, Kind::Text);
  EXPECT_EQ(log[1].data, "olá");
  EXPECT_EQ(log[2].data, bytes);

  relay.send_text(id, "{}");
  relay.send_binary(id, bytes);
  // 3 << 20 is 3,145,728 bytes, which must come back from a single next() call.
  relay.send_binary(id, std::string(3 << 20, 'x'));  // a large keyframe
  auto text = client->next();
  ASSERT_TRUE(text);
  EXPECT_FALSE(text->binary);
  EXPECT_EQ(text->data, "{}");
  auto binary = client->next();
  ASSERT_TRUE(binary);
  EXPECT_TRUE(binary->binary);
  EXPECT_EQ(binary->data, bytes);
  auto large = client->next();
  ASSERT_TRUE(large);
  EXPECT_EQ(large->data.size(), 3u << 20);
}

TEST_F(WsConnectionTest, PingIsAnsweredByTheLibraryAndReported) {
  auto [client, id] = open_agent();
  relay.send_ping(id, "p-123");
  auto pong = received(id, Kind::Pong);
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->data, "p-123");
  ASSERT_TRUE(client->wait_controls(1));
  EXPECT_EQ(client->controls()[0], std::make_pair(WsConnection::Control::Ping, std::string("p-123")));

  // The program's own Pong and Ping go out as given.
  client->send(OutgoingMessage::pong("p-123"));
  client->send(OutgoingMessage::ping(""));
  // Expected totals on this connection are two Pongs and one incoming Ping. The Pongs are the
  // library's automatic answer to p-123 and the explicit one, counted in either direction. The
  // Ping is the empty one; the direction check leaves out the relay's own outgoing Ping.
  ASSERT_TRUE(relay.wait_until([&, id = id](const auto& log) {
    int pongs = 0, pings = 0;
    for (const auto& r : log) {
      pongs += r.connection == id && r.kind == Kind::Pong;
      pings += r.connection == id && r.kind == Kind::Ping && r.direction == Direction::In;
    }
    return pongs == 2 && pings == 1;
  }));
  // WebSocket control frames carry at most 125 payload bytes, so 126 is the smallest size that
  // send must reject.
  EXPECT_THROW(client->send(OutgoingMessage::ping(std::string(126, 'p'))), std::runtime_error);
}

TEST_F(WsConnectionTest, CloseFromThePeerEndsTheReceiveSideNormally) {
  auto [client, id] = open_agent();
  relay.send_close(id, "até logo");
  // A Close from the peer ends the receive side with an empty string, while a dropped transport
  // below only has to yield some value.
  EXPECT_EQ(client->wait_end(), "");
  // The library answered with its own Close.
  EXPECT_TRUE(received(id, Kind::Close));
  ASSERT_TRUE(client->wait_controls(1));
  EXPECT_EQ(client->controls()[0], std::make_pair(WsConnection::Control::Close, std::string("até logo")));
  EXPECT_THROW(client->send(OutgoingMessage::text("late")), std::runtime_error);
}

TEST_F(WsConnectionTest, DroppedTransportEndsTheReceiveSide) {
  auto [client, id] = open_agent();
  relay.drop(id);
  EXPECT_TRUE(client->wait_end().has_value());
  // A zero timeout checks, without waiting, that nothing is still queued after the end.
  EXPECT_FALSE(client->next(std::chrono::milliseconds(0)));
}

TEST_F(WsConnectionTest, CloseEndsAPendingReceiveAndTheTransport) {
  auto [client, id] = open_agent();
  client->connection()->close();
  EXPECT_TRUE(client->wait_end().has_value());
  EXPECT_TRUE(received(id, Kind::Closed));
}

TEST_F(WsConnectionTest, ConnectFailuresCarryTheClientText) {
  // Bound and not listening for the whole test: connects are refused, and no other test can
  // take the port over meanwhile.
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket unused(io, boost::asio::ip::tcp::v4());
  unused.bind({boost::asio::ip::make_address("127.0.0.1"), 0});
  // Binding to port 0 lets the system pick a free port, which is then read back.
  const auto closed_port = std::to_string(unused.local_endpoint().port());

  struct Case {
    std::string url;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"ws://127.0.0.1:" + closed_port + "/ws/agent", "Connection refused"},
      {relay.url() + "/nope", "WebSocket handshake"},
      {"http://127.0.0.1/ws/agent", "unsupported URL scheme \"http\""},
      {"not a url", "invalid URL"},
      {"ws://127.0.0.1:99999/ws/agent", "invalid port"},
      {"ws:///ws/agent", "URL without host"},
  };
  // Each case needs only a substring match; the URL is streamed into the failure message to tell
  // the cases apart.
  for (const auto& c : cases) EXPECT_THAT(WsTestClient::connect_error(c.url), HasSubstr(c.text)) << c.url;
}

}  // namespace
}  // namespace varnolt
