// TlsStream: TLS over a Beast TCP stream, for the HTTP server and client,
// whose reads, writes, handshakes and shutdowns are compiled once.
//
// Beast's HTTP operations and Asio's composed writes are templates over the
// stream and the completion handler. Over asio::ssl::stream each of them
// instantiated OpenSSL's engine loop again for its own handler type, which
// made the TLS serving loop and the HTTP client the heaviest units of the
// build. This stream hands the TLS layer one handler type per operation (a
// type-erased handler that keeps the original's executor and cancellation
// slot), so the engine loop is instantiated once per direction, in
// tls_stream.cc. The price is one small allocation per TLS read or write.
//
// Writes of a buffer sequence are coalesced into one buffer of at most
// kCoalesceBytes first, as Beast's ssl_stream does, so that a response head
// made of many small pieces goes out as one TLS record.
//
// Thread-safety: as asio::ssl::stream: at most one read and one write in
// flight, started from the stream's executor (the connection's strand).
#pragma once

#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/tcp_stream.hpp>

namespace tarnwell::net {

// A move-only completion handler of signature void(Args...) that forwards
// to any handler, keeping its associated executor and cancellation slot.
template <class... Args>
class ErasedHandler {
 public:
  using executor_type = boost::asio::any_io_executor;
  using cancellation_slot_type = boost::asio::cancellation_slot;

  template <class Handler>
  ErasedHandler(Handler&& handler, const executor_type& fallback)
      : executor_(boost::asio::get_associated_executor(handler, fallback)),
        slot_(boost::asio::get_associated_cancellation_slot(handler)),
        impl_(std::make_unique<Impl<std::decay_t<Handler>>>(std::forward<Handler>(handler))) {}

  ErasedHandler(ErasedHandler&&) noexcept = default;
  ErasedHandler& operator=(ErasedHandler&&) noexcept = default;

  executor_type get_executor() const noexcept { return executor_; }
  cancellation_slot_type get_cancellation_slot() const noexcept { return slot_; }

  void operator()(Args... args) {
    auto impl = std::move(impl_);
    impl->Invoke(std::move(args)...);
  }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void Invoke(Args... args) = 0;
  };
  template <class Handler>
  struct Impl final : Base {
    explicit Impl(Handler&& h) : handler(std::move(h)) {}
    void Invoke(Args... args) override { std::move(handler)(std::move(args)...); }
    Handler handler;
  };

  executor_type executor_;
  cancellation_slot_type slot_;
  std::unique_ptr<Base> impl_;
};

class TlsStream {
 public:
  using executor_type = boost::asio::any_io_executor;
  using next_layer_type = boost::beast::tcp_stream;
  using ssl_stream_type = boost::asio::ssl::stream<next_layer_type>;
  using IoHandler = ErasedHandler<boost::system::error_code, std::size_t>;
  using DoneHandler = ErasedHandler<boost::system::error_code>;

  static constexpr std::size_t kCoalesceBytes = 16 * 1024;

  // From the TCP stream to wrap, or from the executor of a new one.
  template <class Arg>
  TlsStream(Arg&& next, boost::asio::ssl::context& ctx) : stream_(std::forward<Arg>(next), ctx) {}

  executor_type get_executor() noexcept { return stream_.get_executor(); }
  next_layer_type& next_layer() { return stream_.next_layer(); }
  // For synchronous set-up before the handshake (server name, verification).
  ssl_stream_type& ssl() { return stream_; }
  SSL* native_handle() { return stream_.native_handle(); }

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
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, boost::asio::const_buffer buffer) {
          StartWrite(buffer, IoHandler(std::move(handler), get_executor()));
        },
        token, Coalesce(buffers));
  }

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
  template <class Buffer, class Sequence>
  static Buffer FirstBuffer(const Sequence& buffers) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
         ++it) {
      Buffer b(*it);
      if (b.size() > 0) return b;
    }
    return Buffer();
  }

  // The first non-empty buffer when it holds all the bytes or is large on
  // its own; otherwise up to kCoalesceBytes of the sequence copied into one.
  template <class Sequence>
  boost::asio::const_buffer Coalesce(const Sequence& buffers) {
    const auto first = FirstBuffer<boost::asio::const_buffer>(buffers);
    const std::size_t total = boost::asio::buffer_size(buffers);
    if (first.size() == total || first.size() >= kCoalesceBytes) return first;
    const std::size_t n = total < kCoalesceBytes ? total : kCoalesceBytes;
    write_buffer_.resize(n);
    boost::asio::buffer_copy(boost::asio::buffer(write_buffer_), buffers, n);
    return boost::asio::const_buffer(write_buffer_.data(), n);
  }

  void StartRead(boost::asio::mutable_buffer buffer, IoHandler handler);
  void StartWrite(boost::asio::const_buffer buffer, IoHandler handler);
  void StartHandshake(boost::asio::ssl::stream_base::handshake_type type, DoneHandler handler);
  void StartShutdown(DoneHandler handler);

  ssl_stream_type stream_;
  // Holds a coalesced write until it completes (one write at a time).
  std::vector<char> write_buffer_;
};

}  // namespace tarnwell::net
