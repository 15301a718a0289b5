#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace varnolt {

using Endpoints = std::vector<boost::asio::ip::tcp::endpoint>;

// Turns a relay's host and port into the addresses to try. Throws std::runtime_error with the
// cause on failure. A lookup that honours cancellation stops when its time is up; one that does
// not runs to its end and its answer is dropped.
using NameLookup = std::function<boost::asio::awaitable<Endpoints>(std::string host, std::string port)>;

// The system's resolver.
boost::asio::awaitable<Endpoints> system_lookup(std::string host, std::string port);

// Runs `lookup` (the system's when empty) on the caller's executor until `deadline`. Throws
// "resolve HOST: " and the cause, "timeout" once the deadline has passed first.
boost::asio::awaitable<Endpoints> look_up_before(const NameLookup& lookup, std::string host, std::string port,
                                                 std::chrono::steady_clock::time_point deadline);

}  // namespace varnolt
