#include "asio_path/relay.hpp"

#include "asio_path/pump.hpp"
#include "relay/copy_pools.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

#include <memory>
#include <utility>

namespace tamsio::relay {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

class Relay;

// The relays running on this thread, so that a stop can cut them; linked once a relay has begun on
// its thread, unlinked on that thread when it ends.
thread_local Relay* liveRelays = nullptr;
// Set by CutTunnels: a relay that begins on this thread afterwards is cut at once.
thread_local bool cutting = false;

// One tunnel: its two connections and the pumps of both directions, in one allocation that deletes
// itself once both pumps have ended. rFlow counts upstream to client (the down pump), wFlow client
// to upstream (the up pump, buffered bytes first).
class Relay final : PumpOwner {
 public:
  Relay(BufferedConn client, tcp::socket upstream, RelayCallback fn, std::shared_ptr<TunnelMeter> meter)
      : client_(std::move(client)),
        upstream_(std::move(upstream)),
        fn_(std::move(fn)),
        meter_(std::move(meter)),
        down_(client_.socket(), upstream_, nullptr, stopping_, *this, meter_.get(), false),
        up_(upstream_, client_.socket(), &client_, stopping_, *this, meter_.get(), true) {}
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // Nothing is pending when this throws. Takes the relay over: it deletes itself once both pumps
  // have ended, or with the begin if that is destroyed without running (its context shut down).
  static void start(std::unique_ptr<Relay> relay) {
    relay->down_.prepare();
    relay->up_.prepare();
    asio::any_io_executor executor = relay->client_.get_executor();
    asio::post(executor, [owned = std::move(relay)]() mutable {
      // The relay outlives the first begin: it ends only once both pumps have.
      Relay* self = owned.release();
      self->link();
      self->down_.begin();
      self->up_.begin();
      if (cutting) {
        self->cut();
      }
    });
  }

  // Ends the tunnel as a failure would: both connections are reset and both pumps stop.
  void cut() noexcept {
    if (stopping_) {
      return;
    }
    stopping_ = true;
    resetBoth();
  }

  Relay* nextLive() const { return next_; }

 private:
  void link() noexcept {
    next_ = liveRelays;
    if (next_ != nullptr) {
      next_->prev_ = this;
    }
    liveRelays = this;
  }

  void unlink() noexcept {
    if (prev_ != nullptr) {
      prev_->next_ = next_;
    } else {
      liveRelays = next_;
    }
    if (next_ != nullptr) {
      next_->prev_ = prev_;
    }
  }

  void resetBoth() noexcept {
    error_code ignored;
    upstream_.set_option(tcp::socket::linger(true, 0), ignored);
    client_.socket().set_option(tcp::socket::linger(true, 0), ignored);
    upstream_.close(ignored);
    client_.socket().close(ignored);
  }

  // The end of a stream travels on as a half-close; anything else ends both directions and resets
  // both connections (linger 0): a peer must see a cut transfer as cut, not as a clean end after
  // the bytes so far.
  void pumpEnded(Pump& pump, const error_code& ec) noexcept override {
    if (endedPumps_ == 0) {
      first_ = ec;
    }
    error_code ignored;
    if (!stopping_) {
      if (ec == asio::error::eof) {
        pump.dst().shutdown(tcp::socket::shutdown_send, ignored);
      } else {
        stopping_ = true;
        resetBoth();
      }
    }
    if (++endedPumps_ < 2) {
      return;
    }
    unlink();
    CloseConn(upstream_);
    CloseConn(client_);
    if (fn_) {
      try {
        fn_(first_, down_.count(), up_.count());
      } catch (...) {
        // The callback's own failure has nowhere to go.
      }
    }
    delete this;
  }

  // The connections come before the pumps, which refer to them.
  BufferedConn client_;
  tcp::socket upstream_;
  RelayCallback fn_;
  std::shared_ptr<TunnelMeter> meter_;
  error_code first_;
  // Set when a direction ended with anything but the end of its stream: the other must stop.
  bool stopping_ = false;
  std::uint8_t endedPumps_ = 0;
  Pump down_;
  Pump up_;
  Relay* prev_ = nullptr;
  Relay* next_ = nullptr;
};

}  // namespace

void StartIoBindV2(BufferedConn dst, tcp::socket src, RelayCallback fn, std::shared_ptr<TunnelMeter> meter) {
  Relay::start(std::make_unique<Relay>(std::move(dst), std::move(src), std::move(fn), std::move(meter)));
}

void CutTunnels() noexcept {
  cutting = true;
  // A cut only closes sockets; the pumps end, and unlink, in handlers that run later.
  for (Relay* relay = liveRelays; relay != nullptr; relay = relay->nextLive()) {
    relay->cut();
  }
}

void ReleaseThreadSpares() noexcept { releaseSpares(); }

void CloseConn(tcp::socket& conn) noexcept {
  if (conn.is_open()) {
    error_code ignored;
    conn.close(ignored);
  }
}

void CloseConn(BufferedConn& conn) noexcept { conn.Close(); }

}  // namespace tamsio::relay
