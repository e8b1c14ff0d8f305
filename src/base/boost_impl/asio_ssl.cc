// Asio's TLS layer (contexts, the OpenSSL engine), compiled once; kept apart
// from asio.cc so that programs without TLS do not pull in OpenSSL through it.
#include <boost/asio/ssl/impl/src.hpp>
