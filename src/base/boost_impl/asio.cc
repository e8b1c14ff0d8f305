// Asio's own (non-template) code, compiled once for the whole program.
// Every translation unit is built with BOOST_ASIO_SEPARATE_COMPILATION, so
// none of them instantiates the reactor, scheduler and socket internals
// again; this file is where they live.
#include <boost/asio/impl/src.hpp>
