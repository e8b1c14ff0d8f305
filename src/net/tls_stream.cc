#include "net/tls_stream.h"

namespace tarnwell::net {

// The only instantiations of Asio's TLS engine loop in the program.

void TlsStream::StartRead(boost::asio::mutable_buffer buffer, IoHandler handler) {
  stream_.async_read_some(buffer, std::move(handler));
}

// The first buffer alone when it holds all the bytes or is large on its
// own; otherwise up to kCoalesceBytes of them copied into one.
void TlsStream::StartWrite(IoHandler handler) {
  boost::asio::const_buffer out;
  if (!write_buffers_.empty()) {
    const auto first = write_buffers_.front();
    const std::size_t total = boost::asio::buffer_size(write_buffers_);
    if (first.size() == total || first.size() >= kCoalesceBytes) {
      out = first;
    } else {
      const std::size_t n = total < kCoalesceBytes ? total : kCoalesceBytes;
      write_buffer_.resize(n);
      boost::asio::buffer_copy(boost::asio::buffer(write_buffer_), write_buffers_, n);
      out = boost::asio::const_buffer(write_buffer_.data(), n);
    }
  }
  stream_.async_write_some(out, std::move(handler));
}

void TlsStream::StartHandshake(boost::asio::ssl::stream_base::handshake_type type, DoneHandler handler) {
  stream_.async_handshake(type, std::move(handler));
}

void TlsStream::StartShutdown(DoneHandler handler) { stream_.async_shutdown(std::move(handler)); }

}  // namespace tarnwell::net
