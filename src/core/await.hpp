// The completion token of every coroutine wait that treats network events as values:
// `auto [ec, n] = co_await op(..., useTuple);` then branch on ec. One name for it across folders.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tamsio::core {

inline constexpr auto useTuple = boost::asio::as_tuple(boost::asio::use_awaitable);

}  // namespace tamsio::core
