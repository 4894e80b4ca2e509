// tamsio-localservice: a local stand-in for everything outside the program (the service's two
// HTTPS API hosts, its upstream SOCKS nodes and the IP-information page), plus an admin server
// through which tests read what the stand-ins saw.
#include "core/build_config.hpp"
#include "core/io_pool.hpp"
#include "localservice/accept_loop.hpp"
#include "localservice/admin_server.hpp"
#include "localservice/api_server.hpp"
#include "localservice/options.hpp"
#include "localservice/origin_server.hpp"
#include "localservice/service_state.hpp"
#include "localservice/socks_node.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl/context.hpp>

#include <csignal>
#include <exception>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#ifndef TAMSIO_SOURCE_DIR
#define TAMSIO_SOURCE_DIR "."
#endif

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace tamsio::support;

// Static and data-centre entries with a node of their own, of each kind.
constexpr int EntryNodes = 8;

struct Listener {
  std::string name;
  tcp::acceptor acceptor;
  std::function<asio::awaitable<void>(tcp::socket)> serve;
};

}  // namespace

int main(int argc, char** argv) {
  ParsedOptions parsed = ParseServiceOptions(std::vector<std::string>(argv + 1, argv + argc), TAMSIO_SOURCE_DIR);
  if (parsed.help) {
    std::cout << ServiceUsage();
    return 0;
  }
  if (!parsed.options) {
    std::cerr << parsed.error << "\n" << ServiceUsage();
    return 2;
  }
  const ServiceOptions& options = *parsed.options;

  asio::ssl::context tls(asio::ssl::context::tls_server);
  try {
    tls.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                    asio::ssl::context::no_sslv3);
    tls.use_certificate_chain_file(options.certFile);
    tls.use_private_key_file(options.keyFile, asio::ssl::context::pem);
  } catch (const std::exception& e) {
    std::cerr << "cannot load the certificate " << options.certFile << " or key " << options.keyFile << ": "
              << e.what() << "\n";
    return 1;
  }

  ServiceState state(ApiSettings{
      std::string(tamsio::core::build::LineKey),
      std::string(tamsio::core::build::BalanceKey),
      options.staticLines,
      options.staticUpstream,
      options.rejectUpstream,
      options.node5 ? EndpointText(*options.node5) : std::string(),
  });
  tamsio::core::IoPool pool(options.threads);
  asio::io_context& home = pool.at(0);

  std::vector<Listener> listeners;
  auto add = [&](std::string name, const ListenAddress& address,
                 std::function<asio::awaitable<void>(tcp::socket)> serve) -> bool {
    if (!address) {
      return true;
    }
    tcp::acceptor acceptor(home);
    boost::system::error_code ec;
    acceptor.open(address->protocol(), ec);
    if (!ec) {
      acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
      acceptor.bind(*address, ec);
    }
    if (!ec) {
      acceptor.listen(asio::socket_base::max_listen_connections, ec);
    }
    if (ec) {
      std::cerr << "cannot listen on " << EndpointText(*address) << " (" << name << "): " << ec.message() << "\n";
      return false;
    }
    listeners.push_back({std::move(name), std::move(acceptor), std::move(serve)});
    return true;
  };

  auto node = [&](NodeKind kind) {
    NodeConfig config{kind, options.nodeAllowNoAuth};
    return [config, &state](tcp::socket socket) { return ServeNodeClient(std::move(socket), config, state); };
  };
  bool ok = add("client-api", options.clientApi,
                [&](tcp::socket s) { return ServeApiClient(std::move(s), tls, ApiHost::Client, state); }) &&
            add("resource-api", options.resourceApi,
                [&](tcp::socket s) { return ServeApiClient(std::move(s), tls, ApiHost::Resource, state); }) &&
            add("node6", options.node6, node(NodeKind::Version6)) &&
            add("node5", options.node5, node(NodeKind::Version5)) &&
            add("node5-reject", options.node5Reject, node(NodeKind::Version5Reject)) &&
            add("ip-info", options.ipInfo, [&](tcp::socket s) { return ServeOriginClient(std::move(s), state); }) &&
            add("admin", options.admin, [&](tcp::socket s) { return ServeAdminClient(std::move(s), state); });
  if (!ok) {
    return 1;
  }

  // The first static and data-centre entries each get a node of their own (a port the system picks)
  // that exits from the entry's IP, so that the IP page tells those lines apart. Only while the
  // entries go to the bundled v5 node anyway; their ports are not printed.
  if (options.node5 && options.staticUpstream == EndpointText(*options.node5)) {
    std::vector<std::uint16_t> entryPorts[2];
    for (int dataCentre = 0; dataCentre < 2; ++dataCentre) {
      for (int n = 1; n <= EntryNodes; ++n) {
        NodeConfig config{NodeKind::Version5, options.nodeAllowNoAuth, FixedLineIp(dataCentre == 1, n)};
        tcp::acceptor acceptor(home, tcp::endpoint(options.node5->address(), 0));
        entryPorts[dataCentre].push_back(acceptor.local_endpoint().port());
        asio::co_spawn(home,
                       AcceptLoop(std::move(acceptor), pool,
                                  [config, &state](tcp::socket socket) {
                                    return ServeNodeClient(std::move(socket), config, state);
                                  }),
                       asio::detached);
      }
    }
    state.api.SetEntryNodes(std::move(entryPorts[0]), std::move(entryPorts[1]));
  }

  for (auto& listener : listeners) {
    std::cout << listener.name << " " << EndpointText(listener.acceptor.local_endpoint()) << "\n";
    asio::co_spawn(home, AcceptLoop(std::move(listener.acceptor), pool, listener.serve), asio::detached);
  }
  // Tests wait for this line before they start the program under test.
  std::cout << "ready" << std::endl;

  asio::signal_set signals(home, SIGINT, SIGTERM);
  signals.async_wait([&pool](const boost::system::error_code&, int) { pool.stop(); });
  pool.startThreads();
  pool.join();
  return 0;
}
