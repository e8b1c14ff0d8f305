// ByteStream: the one stream type the HTTP server and client read and write,
// over plain TCP (TcpStream) or TLS (TlsStream).
//
// Beast's HTTP operations and Asio's composed writes are templates over the
// stream and the completion handler, and the streams' own operations (the
// TCP stream's timeout timers, OpenSSL's engine loop) were instantiated again
// for every handler type they were given: the serving loop and the client
// were compiled twice over, once per stream type, each time with a dozen
// handler types, and were the heaviest units of the build. Here the HTTP
// code is instantiated once, over this class, which hands the stream below
// one type-erased handler per operation (keeping the original's executor and
// cancellation slot). The price is a virtual call and one small allocation
// from Asio's per-thread recycling cache per read or write.
//
// A write passes on up to kMaxWriteBuffers buffers of the sequence it is
// given, as many as Asio gathers into one writev: a response head is a
// buffer per header line, and passing fewer split one response into several
// system calls (a third more CPU per call through the gateway). A read fills
// the first non-empty buffer.
//
// Thread-safety: as the stream below: at most one read and one write in
// flight, started from the stream's executor (the connection's strand).
#pragma once

#include <cstddef>
#include <vector>

#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "net/erased_handler.h"

namespace tarnwell::net {

class ByteStream {
 public:
  using executor_type = boost::asio::any_io_executor;
  using next_layer_type = boost::beast::tcp_stream;
  using IoHandler = ErasedHandler<boost::system::error_code, std::size_t>;

  static constexpr std::size_t kMaxWriteBuffers = 64;

  virtual ~ByteStream() = default;

  executor_type get_executor() noexcept { return next_layer().get_executor(); }
  // The TCP stream underneath: timeouts, connect, close.
  virtual next_layer_type& next_layer() = 0;

  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, boost::asio::mutable_buffer buffer) {
          StartRead(buffer, IoHandler(std::move(handler), get_executor()));
        },
        token, FirstBuffer<boost::asio::mutable_buffer>(buffers));
  }

  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    write_buffers_.clear();
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers) && write_buffers_.size() < kMaxWriteBuffers; ++it) {
      boost::asio::const_buffer b(*it);
      if (b.size() > 0) write_buffers_.push_back(b);
    }
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler) { StartWrite(IoHandler(std::move(handler), get_executor())); }, token);
  }

 protected:
  ByteStream() = default;

  virtual void StartRead(boost::asio::mutable_buffer buffer, IoHandler handler) = 0;
  // Writes (some of) write_buffers_, which stay untouched until it completes.
  virtual void StartWrite(IoHandler handler) = 0;

  std::vector<boost::asio::const_buffer> write_buffers_;
};

}  // namespace tarnwell::net
