// TlsStream: a ByteStream over TLS on a Beast TCP stream, whose reads,
// writes, handshakes and shutdowns are compiled once, in tls_stream.cc.
//
// Writes are coalesced into one buffer of at most kCoalesceBytes first, as
// Beast's ssl_stream does, so that a response head made of many small pieces
// goes out as one TLS record.
#pragma once

#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "net/byte_stream.h"

namespace tarnwell::net {

class TlsStream final : public ByteStream {
 public:
  using ssl_stream_type = boost::asio::ssl::stream<next_layer_type>;
  using DoneHandler = ErasedHandler<boost::system::error_code>;

  static constexpr std::size_t kCoalesceBytes = 16 * 1024;

  // From the TCP stream to wrap, or from the executor of a new one.
  template <class Arg>
  TlsStream(Arg&& next, boost::asio::ssl::context& ctx) : stream_(std::forward<Arg>(next), ctx) {}

  next_layer_type& next_layer() override { return stream_.next_layer(); }
  // For synchronous set-up before the handshake (server name, verification).
  ssl_stream_type& ssl() { return stream_; }
  SSL* native_handle() { return stream_.native_handle(); }

  template <class Token>
  auto async_handshake(boost::asio::ssl::stream_base::handshake_type type, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [this](auto handler, boost::asio::ssl::stream_base::handshake_type t) {
          StartHandshake(t, DoneHandler(std::move(handler), get_executor()));
        },
        token, type);
  }

  template <class Token>
  auto async_shutdown(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [this](auto handler) { StartShutdown(DoneHandler(std::move(handler), get_executor())); }, token);
  }

 private:
  void StartRead(boost::asio::mutable_buffer buffer, IoHandler handler) override;
  void StartWrite(IoHandler handler) override;
  void StartHandshake(boost::asio::ssl::stream_base::handshake_type type, DoneHandler handler);
  void StartShutdown(DoneHandler handler);

  ssl_stream_type stream_;
  // Holds a coalesced write until it completes (one write at a time).
  std::vector<char> write_buffer_;
};

}  // namespace tarnwell::net
