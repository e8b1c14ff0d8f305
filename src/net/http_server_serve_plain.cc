// The serving loop over plain TCP, compiled on its own (see http_server_impl.h).
#include "net/http_server_serve.h"

namespace tarnwell::net {

template asio::awaitable<void> HttpServer::Impl::Serve<beast::tcp_stream>(std::shared_ptr<Connection> c, beast::tcp_stream& s);

}  // namespace tarnwell::net
