// Task<T>: the coroutine type of every asynchronous operation of the MCP layer.
//
// An alias of boost::asio::awaitable<T>. T need not be default-constructible
// when the task is awaited (co_await); co_spawn with a completion handler does
// need it, so code that spawns a Task<Result<X>> wraps it in a Task<void>.
//
// Thread-safety: a Task is awaited once, by one coroutine.
#pragma once

#include <boost/asio/awaitable.hpp>

namespace tarnwell::mcp {

template <class T>
using Task = boost::asio::awaitable<T>;

}  // namespace tarnwell::mcp
