// The plain-text error reply with which a proxy port answers a local client it cannot serve, just
// before the connection is closed.
#pragma once

#include "core/await.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/write.hpp>

#include <string>
#include <string_view>

namespace tamsio::proxy {

// Status of every error reply the proxy ports send.
inline constexpr int StatusForbidden = 403;

// Standard reason phrase of an HTTP status code; empty for a code that has none.
std::string_view StatusText(int code);

// The whole reply: a response head with LF line ends (no CR, no length, no connection header; the
// close marks its end) and "errorMsg: " + msg as body, with no line end after it. `tag` and `msg`
// go in as they are, so "%" or a line feed in them reaches the client literally.
std::string HttpTagErrorText(int httpCode, std::string_view tag, std::string_view msg);

namespace detail {

template <class Stream>
boost::asio::awaitable<void> writeIgnoringResult(Stream& w, std::string text) {
  co_await boost::asio::async_write(w, boost::asio::buffer(text), core::useTuple);
}

}  // namespace detail

// Writes the error reply to `w` in one write and ignores the outcome: the caller closes the
// connection next either way. The text is built before this returns, so `tag` and `msg` need not
// outlive the call; `w` must live until the returned awaitable completes.
template <class Stream>
boost::asio::awaitable<void> HttpTagError(Stream& w, int httpCode, std::string_view tag, std::string_view msg) {
  return detail::writeIgnoringResult(w, HttpTagErrorText(httpCode, tag, msg));
}

}  // namespace tamsio::proxy
