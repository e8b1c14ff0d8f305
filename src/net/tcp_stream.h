// TcpStream: a ByteStream over a Beast TCP stream.
#pragma once

#include <utility>

#include <boost/beast/core/tcp_stream.hpp>

#include "net/byte_stream.h"

namespace tarnwell::net {

class TcpStream final : public ByteStream {
 public:
  // From a socket or stream to take over, or from the executor of a new one.
  template <class Arg>
  explicit TcpStream(Arg&& arg) : stream_(std::forward<Arg>(arg)) {}

  next_layer_type& next_layer() override { return stream_; }

 private:
  void StartRead(boost::asio::mutable_buffer buffer, IoHandler handler) override;
  void StartWrite(IoHandler handler) override;

  next_layer_type stream_;
};

}  // namespace tarnwell::net
