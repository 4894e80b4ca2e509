// The one way unit tests run coroutines: on an io_context driven by the calling thread until the
// context has nothing left to do, with a bound so that a coroutine that never ends fails its test
// instead of hanging the whole binary.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

namespace tamsio::testing {

// Far above what any unit test takes, also under the sanitizers.
inline constexpr std::chrono::seconds runLimit{20};

// Thrown once the failure is recorded, so that the test stops where its run did not end: the work
// still in the context may refer to the test's locals, and nothing after it can be trusted.
struct RunNotFinished : std::runtime_error {
  using std::runtime_error::runtime_error;
};

namespace detail {

// What a run gives back: an awaitable<T> or a callable returning one gives T. Anything else (an
// io_context) has no type here, so that a call with a context only matches the overload taking one.
template <typename Work, typename = void>
struct RunValue {};
template <typename Work>
struct RunValue<Work, std::void_t<typename std::invoke_result_t<Work&>::value_type>> {
  using type = typename std::invoke_result_t<Work&>::value_type;
};
template <typename T, typename Executor>
struct RunValue<boost::asio::awaitable<T, Executor>, void> {
  using type = T;
};
template <typename Work>
using RunValueOf = typename RunValue<std::decay_t<Work>>::type;

template <typename T>
struct RunOutcome {
  bool done = false;
  std::exception_ptr failure;
  std::optional<T> value;
};
template <>
struct RunOutcome<void> {
  bool done = false;
  std::exception_ptr failure;
};

}  // namespace detail

// Runs work (an awaitable, or a callable returning one, which then lives as long as its coroutine)
// on io from this thread, until io runs out of work: the coroutine, what it spawned and the servers
// of the test on io (which must end with their connections) have all finished. Returns the
// coroutine's value and rethrows its exception. Not finished within limit: a test failure and
// RunNotFinished. io may have been run before; it is restarted.
template <typename Work>
detail::RunValueOf<Work> runCoroutine(boost::asio::io_context& io, Work&& work,
                                      std::chrono::steady_clock::duration limit = runLimit) {
  using Value = detail::RunValueOf<Work>;
  // Shared with the completion handler: should the run time out, the handler may still fire later
  // (the context run again, or destroyed), after this frame is gone.
  auto outcome = std::make_shared<detail::RunOutcome<Value>>();
  if constexpr (std::is_void_v<Value>) {
    boost::asio::co_spawn(io, std::forward<Work>(work), [outcome](std::exception_ptr e) {
      outcome->done = true;
      outcome->failure = e;
    });
  } else {
    boost::asio::co_spawn(io, std::forward<Work>(work), [outcome](std::exception_ptr e, Value value) {
      outcome->done = true;
      outcome->failure = e;
      if (!e) {
        outcome->value.emplace(std::move(value));
      }
    });
  }
  io.restart();
  io.run_for(limit);
  if (!outcome->done || !io.stopped()) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
    const std::string what = (outcome->done ? "coroutine finished but left work running on its context after "
                                            : "coroutine did not finish within ") +
                             std::to_string(ms) + " ms";
    ADD_FAILURE() << what;
    throw RunNotFinished(what);
  }
  if (outcome->failure) {
    std::rethrow_exception(outcome->failure);
  }
  if constexpr (!std::is_void_v<Value>) {
    return std::move(*outcome->value);
  }
}

// The same on a fresh single-threaded context of its own. When the run does not finish, the
// context is leaked rather than destroyed: work still in flight elsewhere (libcurl's thread of the
// service client) may yet post into it.
template <typename Work>
detail::RunValueOf<Work> runCoroutine(Work&& work, std::chrono::steady_clock::duration limit = runLimit) {
  auto io = std::make_unique<boost::asio::io_context>(1);
  try {
    return runCoroutine(*io, std::forward<Work>(work), limit);
  } catch (const RunNotFinished&) {
    (void)io.release();
    throw;
  }
}

}  // namespace tamsio::testing
