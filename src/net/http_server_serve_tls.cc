// The serving loop over TLS, compiled on its own (see http_server_impl.h).
#include "net/http_server_serve.h"

namespace tarnwell::net {

template asio::awaitable<void> HttpServer::Impl::Serve<TlsStream>(std::shared_ptr<Connection> c, TlsStream& s);

}  // namespace tarnwell::net
