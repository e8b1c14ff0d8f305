#include "net/tcp_stream.h"

namespace tarnwell::net {

// The only instantiations of beast::tcp_stream's read and write operations
// in the HTTP server and client.

void TcpStream::StartRead(boost::asio::mutable_buffer buffer, IoHandler handler) {
  stream_.async_read_some(buffer, std::move(handler));
}

void TcpStream::StartWrite(IoHandler handler) { stream_.async_write_some(write_buffers_, std::move(handler)); }

}  // namespace tarnwell::net
