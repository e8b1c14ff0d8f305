// For tests that drive coroutines from a plain thread while other threads
// run the io_context.
#pragma once

#include <future>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

namespace tarnwell::test_util {

// Runs `op` on a strand of `ioc` and blocks until its result.
template <class T>
T AwaitOn(boost::asio::io_context& ioc, boost::asio::awaitable<T> op) {
  std::promise<T> p;
  auto f = p.get_future();
  boost::asio::co_spawn(
      boost::asio::make_strand(ioc),
      [op = std::move(op), &p]() mutable -> boost::asio::awaitable<void> { p.set_value(co_await std::move(op)); },
      boost::asio::detached);
  return f.get();
}

}  // namespace tarnwell::test_util
