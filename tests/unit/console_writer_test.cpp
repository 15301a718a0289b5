/*
 * Tests the console writer coroutine, which drains an outgoing queue onto the sending half of a
 * split connection. WriterHarness makes one queue with two senders, own and cell, and gives the
 * receiver to the writer only at start(), so messages queued earlier wait in the queue. The
 * io_context is polled by hand between steps. The tests check that messages go out in queue order
 * and that the writer keeps the connection while any sender lives. When the last sender goes, or
 * after a failed send, it writes a Close and calls close once, and later sends fail.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "session/console/console_writer.h"

namespace varnolt {
namespace {

namespace asio = boost::asio;
using Kind = OutgoingMessage::Kind;

// Records what is written; a Text "fail" makes the send throw.
class RecordingSocket : public WsConnection {
 public:
  // A "fail" message throws before anything is recorded, so it never appears in sent.
  asio::awaitable<void> send(OutgoingMessage message) override {
    if (message.data == "fail") throw std::runtime_error("broken pipe");
    std::lock_guard lock(mutex);
    sent.push_back(std::move(message));
    co_return;
  }
  asio::awaitable<std::optional<Message>> receive() override { co_return std::nullopt; }
  void on_control(std::function<void(Control, const std::string&)>) override {}
  void close() override { ++closes; }
  // Records a "(Close)" marker in sent, so a test sees where the Close frame falls among the
  // messages.
  asio::awaitable<void> close_cleanly() override {
    std::lock_guard lock(mutex);
    sent.push_back(OutgoingMessage::text("(Close)"));
    co_return;
  }

  std::mutex mutex;
  std::vector<OutgoingMessage> sent;
  std::atomic<int> closes = 0;
};

struct WriterHarness {
  WriterHarness() {
    auto [tx, rx] = make_outgoing_queue();
    // own is a copy and cell takes the original, so the queue has two live senders until both
    // optionals are reset.
    own.emplace(tx);
    cell.emplace(std::move(tx));
    receiver.emplace(std::move(rx));
  }
  void start() {
    auto [sending, receiving] = split_connection(socket);
    receiving.reset();  // the session is gone; only the writer holds the connection now
    asio::co_spawn(ioc, console_writer(std::move(sending), std::move(*receiver)), asio::detached);
    // Clears the optional that still holds the moved-from receiver.
    receiver.reset();
  }
  void run() {
    // poll runs only the ready handlers without blocking; restart is needed because an io_context
    // that ran out of work stays stopped.
    ioc.restart();
    ioc.poll();
  }

  asio::io_context ioc;
  std::shared_ptr<RecordingSocket> socket = std::make_shared<RecordingSocket>();
  std::optional<OutgoingSender> own, cell;
  std::optional<OutgoingReceiver> receiver;
};

TEST(ConsoleWriter, SendsInQueueOrderAndHoldsTheConnectionUntilTheLastSenderGoes) {
  WriterHarness h;
  h.cell->send(OutgoingMessage::text("queued before start"));
  h.start();
  h.own->send(OutgoingMessage::pong("p"));
  h.cell->send(OutgoingMessage::text("end"));
  h.own->send(OutgoingMessage::binary(std::string("\0\1", 2)));
  h.run();
  h.own.reset();  // the session ended or was aborted
  h.run();
  // Only own was released; cell still holds a sender, so the writer must go on waiting for
  // messages.
  EXPECT_EQ(h.socket->closes, 0) << "the sender in the cell still keeps the connection";
  h.cell->send(OutgoingMessage::text("later"));
  h.run();
  const std::vector<OutgoingMessage> expected = {
      OutgoingMessage::text("queued before start"), OutgoingMessage::pong("p"), OutgoingMessage::text("end"),
      OutgoingMessage::binary(std::string("\0\1", 2)), OutgoingMessage::text("later")};
  EXPECT_EQ(h.socket->sent, expected);

  h.cell.reset();  // replaced by the next console session, or let go when the session ended
  h.run();
  EXPECT_EQ(h.socket->closes, 1) << "released once nothing can be queued any more";
  EXPECT_EQ(h.socket->sent.back(), OutgoingMessage::text("(Close)")) << "a Close frame behind the last message";
  EXPECT_EQ(h.socket->sent.size(), expected.size() + 1);
}

TEST(ConsoleWriter, EndsOnAFailedSendAndLaterSendsFail) {
  WriterHarness h;
  h.start();
  h.cell->send(OutgoingMessage::text("a"));
  h.cell->send(OutgoingMessage::text("fail"));
  h.cell->send(OutgoingMessage::text("never"));
  h.run();
  // The writer stops at "fail": "never" is not sent, and the Close follows the last message that
  // went out.
  EXPECT_EQ(h.socket->sent,
            (std::vector<OutgoingMessage>{OutgoingMessage::text("a"), OutgoingMessage::text("(Close)")}));
  EXPECT_EQ(h.socket->closes, 1);
  EXPECT_FALSE(h.cell->send(OutgoingMessage::text("x"))) << "the receiver went with the writer";
}

}  // namespace
}  // namespace varnolt
