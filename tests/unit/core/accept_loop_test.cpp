#include "core/accept_loop.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

namespace tamsio::core {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using Action = AcceptStep::Action;

boost::system::error_code systemError(int value) { return {value, boost::system::system_category()}; }

TEST(AcceptPolicy, DecidesByErrorAndPause) {
  struct Case {
    std::string name;
    boost::system::error_code ec;
    bool open;
    std::chrono::milliseconds pause;
    AcceptStep expected;
  };
  const Case cases[] = {
      {"SuccessStartsPauseOver", {}, true, 320ms, {Action::AcceptNow, 0ms, 5ms}},
      {"SuccessFirstTime", {}, true, 5ms, {Action::AcceptNow, 0ms, 5ms}},
      // Closing is how a listener ends, whatever the last accept gave.
      {"AbortedByClose", asio::error::operation_aborted, false, 40ms, {Action::Stop, 0ms, 40ms}},
      {"BadDescriptorAfterClose", asio::error::bad_descriptor, false, 5ms, {Action::Stop, 0ms, 5ms}},
      {"SuccessJustBeforeClose", {}, false, 5ms, {Action::Stop, 0ms, 5ms}},
      // One connection went away: the next accept may well succeed, and the pause is kept.
      {"ConnectionAborted", asio::error::connection_aborted, true, 40ms, {Action::AcceptNow, 0ms, 40ms}},
      {"Proto", systemError(EPROTO), true, 5ms, {Action::AcceptNow, 0ms, 5ms}},
      {"NetDown", systemError(ENETDOWN), true, 5ms, {Action::AcceptNow, 0ms, 5ms}},
      {"NoProtoOpt", systemError(ENOPROTOOPT), true, 5ms, {Action::AcceptNow, 0ms, 5ms}},
      {"HostDown", systemError(EHOSTDOWN), true, 5ms, {Action::AcceptNow, 0ms, 5ms}},
      {"NoNet", systemError(ENONET), true, 5ms, {Action::AcceptNow, 0ms, 5ms}},
      {"HostUnreach", systemError(EHOSTUNREACH), true, 5ms, {Action::AcceptNow, 0ms, 5ms}},
      {"OpNotSupp", systemError(EOPNOTSUPP), true, 5ms, {Action::AcceptNow, 0ms, 5ms}},
      {"NetUnreach", systemError(ENETUNREACH), true, 5ms, {Action::AcceptNow, 0ms, 5ms}},
      // Shortages pass only as connections end: pause, doubling up to a second.
      {"ProcessOutOfDescriptors", asio::error::no_descriptors, true, 5ms, {Action::Pause, 5ms, 10ms}},
      {"SystemOutOfDescriptors", systemError(ENFILE), true, 10ms, {Action::Pause, 10ms, 20ms}},
      {"NoBufferSpace", asio::error::no_buffer_space, true, 640ms, {Action::Pause, 640ms, 1000ms}},
      {"NoMemory", asio::error::no_memory, true, 1000ms, {Action::Pause, 1000ms, 1000ms}},
      // What nobody foresaw may repeat on every call, so it pauses too.
      {"Permission", systemError(EPERM), true, 5ms, {Action::Pause, 5ms, 10ms}},
      {"InvalidArgument", asio::error::invalid_argument, true, 80ms, {Action::Pause, 80ms, 160ms}},
      {"AbortedWhileOpen", asio::error::operation_aborted, true, 5ms, {Action::Pause, 5ms, 10ms}},
      // The number of a connection error under another category is not that error.
      {"AbortedNumberOfOtherCategory",
       {ECONNABORTED, asio::error::get_misc_category()}, true, 5ms, {Action::Pause, 5ms, 10ms}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const AcceptStep step = nextAcceptStep(c.ec, c.open, c.pause);
    EXPECT_EQ(static_cast<int>(step.action), static_cast<int>(c.expected.action));
    EXPECT_EQ(step.wait, c.expected.wait);
    EXPECT_EQ(step.nextPause, c.expected.nextPause);
  }
}

TEST(LoopbackListener, OpensOrSaysWhy) {
  asio::io_context io;
  tcp::acceptor taken(io);
  ASSERT_FALSE(openLoopbackListener(taken, 0));
  const std::uint16_t takenPort = taken.local_endpoint().port();
  EXPECT_EQ(taken.local_endpoint().address(), asio::ip::make_address("127.0.0.1"));

  struct Case {
    std::string name;
    std::uint16_t port;
    bool checkRefuses;
    boost::system::error_code expected;
  };
  const Case cases[] = {
      {"AnyFreePort", 0, false, {}},
      {"PortInUse", takenPort, false, asio::error::address_in_use},
      {"CheckRefuses", 0, true, asio::error::no_descriptors},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tcp::acceptor acceptor(io);
    bool checked = false;
    const auto ec = openLoopbackListener(acceptor, c.port, [&](tcp::acceptor& opened) {
      checked = true;
      EXPECT_TRUE(opened.is_open());
      return c.checkRefuses ? boost::system::error_code(asio::error::no_descriptors) : boost::system::error_code{};
    });
    EXPECT_TRUE(checked);
    EXPECT_EQ(ec, c.expected);
    if (!ec) {
      // It listens: a client gets through without anyone accepting yet.
      tcp::socket client(io);
      boost::system::error_code connectError;
      client.connect(acceptor.local_endpoint(), connectError);
      EXPECT_FALSE(connectError) << connectError.message();
    }
  }
}

// A real listener: every client is handed over on the picked context, and closing the acceptor
// while an accept waits ends the loop.
TEST(AcceptLoop, HandsOverEachClientAndStopsWhenClosed) {
  constexpr std::size_t Clients = 3;
  asio::io_context io;
  asio::io_context connectionContext;  // where accepted sockets must land; never run here
  tcp::acceptor acceptor(io);
  ASSERT_FALSE(openLoopbackListener(acceptor, 0));

  // Connected before the loop runs: they wait in the backlog.
  std::vector<tcp::socket> clients;
  for (std::size_t i = 0; i < Clients; ++i) {
    clients.emplace_back(io).connect(acceptor.local_endpoint());
  }

  std::vector<tcp::socket> accepted;
  bool ended = false;
  auto pick = [&]() -> asio::io_context& { return connectionContext; };
  auto onAccepted = [&](tcp::socket socket, asio::io_context& context) {
    EXPECT_EQ(&context, &connectionContext);
    EXPECT_EQ(&asio::query(socket.get_executor(), asio::execution::context), &connectionContext);
    accepted.push_back(std::move(socket));
    if (accepted.size() == Clients) {
      // Closed from outside the loop, while its next accept waits.
      asio::post(io, [&] { acceptor.close(); });
    }
  };
  AcceptHooks hooks;
  hooks.takeError = [](const boost::system::error_code& ec) -> bool {
    ADD_FAILURE() << "a closed listener's error reached the listener's hook: " << ec.message();
    return false;
  };
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await acceptLoop(acceptor, pick, onAccepted, hooks);
        ended = true;
      },
      asio::detached);
  io.run_for(5s);

  EXPECT_TRUE(ended);
  EXPECT_TRUE(io.stopped()) << "work was left after the loop ended";
  ASSERT_EQ(accepted.size(), Clients);
  for (std::size_t i = 0; i < Clients; ++i) {
    EXPECT_EQ(accepted[i].remote_endpoint(), clients[i].local_endpoint());
  }
}

}  // namespace
}  // namespace tamsio::core
