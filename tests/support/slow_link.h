#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>

namespace varnolt::testing {

// A slow network link on 127.0.0.1: each connection made to it is carried to a server at
// 127.0.0.1:`server_port`, each direction at its own rate, with small socket buffers so that
// little waits in the kernel on the way. Runs on a thread of its own; any thread may call it.
class SlowLink {
 public:
  static constexpr std::size_t kFull = std::numeric_limits<std::size_t>::max();
  // Bytes per second from the client to the server (up) and back (down); 0 carries nothing and
  // leaves the connection open, kFull carries at once.
  struct Rates {
    std::size_t up = kFull;
    std::size_t down = kFull;
  };

  SlowLink(std::uint16_t server_port, Rates rates);
  ~SlowLink();
  SlowLink(const SlowLink&) = delete;
  SlowLink& operator=(const SlowLink&) = delete;

  // For the connections open now and later.
  void set_rates(Rates rates);
  std::string url() const;  // "ws://127.0.0.1:PORT"

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace varnolt::testing
