#include "net/tls_stream.h"

namespace tarnwell::net {

// The only instantiations of Asio's TLS engine loop in the program.

void TlsStream::StartRead(boost::asio::mutable_buffer buffer, IoHandler handler) {
  stream_.async_read_some(buffer, std::move(handler));
}

void TlsStream::StartWrite(boost::asio::const_buffer buffer, IoHandler handler) {
  stream_.async_write_some(buffer, std::move(handler));
}

void TlsStream::StartHandshake(boost::asio::ssl::stream_base::handshake_type type, DoneHandler handler) {
  stream_.async_handshake(type, std::move(handler));
}

void TlsStream::StartShutdown(DoneHandler handler) { stream_.async_shutdown(std::move(handler)); }

}  // namespace tarnwell::net
