// Text forms of socket endpoints, for logs and HttpRequest::remote_endpoint.
// Internal to the net module (it pulls in Asio). Pure functions: thread-safe.
#pragma once

#include <cstdint>
#include <string>

#include <boost/asio/ip/address.hpp>

namespace tarnwell::net {

// "1.2.3.4:80" or "[::1]:80"; an IPv4 address mapped into IPv6 (a dual-stack
// listener) is shown as IPv4.
inline std::string EndpointText(boost::asio::ip::address addr, uint16_t port) {
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, addr.to_v6());
  }
  if (addr.is_v6()) return "[" + addr.to_string() + "]:" + std::to_string(port);
  return addr.to_string() + ":" + std::to_string(port);
}

}  // namespace tarnwell::net
