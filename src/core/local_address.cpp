#include "core/local_address.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

namespace varnolt {

std::string local_ip_address() {
  namespace ip = boost::asio::ip;
  try {
    boost::asio::io_context context;
    ip::udp::socket socket(context);
    socket.open(ip::udp::v4());
    socket.bind({ip::address_v4::any(), 0});
    // A UDP connect sends nothing; it only fixes the route and with it the local address.
    socket.connect({ip::make_address_v4(VARNOLT_ROUTE_PROBE_IPV4), 80});
    return socket.local_endpoint().address().to_string();
  } catch (const std::exception&) {
    return "127.0.0.1";
  }
}

}  // namespace varnolt
