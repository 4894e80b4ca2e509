/*
 * Renders the program's counters and port states as two texts: JSON for the ports and the
 * Prometheus text format for the metrics. Both start from the PortReading values that stats.Ports
 * returns. The JSON is built one port at a time from the reading and its failover lineage, while
 * the metrics are appended family by family to one Exposition, whose text is taken at the end. No
 * lock is held here across the separate reads, so figures from different sources may be a moment
 * apart.
 */
#include "observe/observation.hpp"

#include "core/build_config.hpp"
#include "core/descriptors.hpp"
#include "core/log.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <charconv>
#include <chrono>

namespace tamsio::observe {

namespace {

using proxy::ClientProtocol;
using proxy::OpeningCause;

// Protocols that can make a tunnel; `unknown` never does.
constexpr std::array<ClientProtocol, 3> TunnelProtocols = {ClientProtocol::socks5, ClientProtocol::httpConnect,
                                                           ClientProtocol::httpPlain};

// A number outside 0 to 2 still gets a text, so the "kind" field is never missing.
std::string_view kindOf(const table::Session& line) {
  switch (line.UseType) {
    case 0: return "dynamic";
    case 1: return "static";
    case 2: return "data_center";
    default: return "other";
  }
}

// Builds the "counters" block of a port. Each tunnel protocol and failure cause gets its key even
// at zero, so a client finds the same keys in every reply.
boost::json::object countsObject(const CountsSnapshot& counts) {
  boost::json::object object;
  object["bytes_up"] = counts.up;
  object["bytes_down"] = counts.down;
  object["tunnels_open"] = counts.open;
  boost::json::object opened;
  for (const ClientProtocol protocol : TunnelProtocols) {
    opened[proxy::protocolName(protocol)] = counts.opened(protocol);
  }
  object["tunnels_opened"] = std::move(opened);
  boost::json::object failed;
  // Starts at 1 because cause 0 is not counted as a failure; the loops over causes in
  // RenderMetrics start there too.
  for (int c = 1; c < CauseCount; ++c) {
    const auto cause = static_cast<OpeningCause>(c);
    failed[proxy::causeName(cause)] = counts.failed(cause);
  }
  object["openings_failed"] = std::move(failed);
  // Nanoseconds become milliseconds only here, on the total: 2500000000 gives 2500. Rounding each
  // opening before adding would lose more.
  object["opening_ms_total"] = counts.openingNanos / 1000000;
  return object;
}

// The line's health and how it came to the port (failover): one block of /ports.
void addHealth(boost::json::object& object, const PortReading& reading, const Failovers::Lineage& lineage) {
  object["health"] = reading.health.failing ? "failing" : "ok";
  object["consecutive_failures"] = reading.health.consecutiveFailures;
  // With no failure on record the key is still written, as null, so readers need not test whether
  // it exists.
  if (const auto& last = reading.health.lastFailure) {
    object["last_failure"] = boost::json::object{
        {"cause", last->cause},
        {"text", last->text},
        {"time", core::rfc3339Millis(
                     std::chrono::duration_cast<std::chrono::milliseconds>(last->time.time_since_epoch()).count())}};
  } else {
    object["last_failure"] = nullptr;
  }
  object["failovers"] = lineage.failovers;
  // Null for a line that a control call bound, and also when a failover was recorded without a
  // previous line; "failovers" tells the two apart, being 0 in the first case and at least 1 in
  // the second.
  if (lineage.previousSn.empty()) {
    object["previous_sn"] = nullptr;
  } else {
    object["previous_sn"] = lineage.previousSn;
  }
}

boost::json::object portObject(const PortReading& reading, const Failovers& failovers) {
  // The reading must carry a line: it is dereferenced without a test.
  const table::Session& line = *reading.line;
  boost::json::object object;
  object["port"] = reading.port;
  object["kind"] = kindOf(line);
  boost::json::object asked;
  // "bound_with" changes shape with the kind: lines of UseType 0 show the place and provider asked
  // for, all others the country and the address. A reader has to look at "kind" first.
  if (line.UseType == 0) {
    asked["country"] = line.Asked.country;
    asked["state"] = line.Asked.state;
    asked["city"] = line.Asked.city;
    asked["zip"] = line.Asked.zip;
    asked["isp"] = line.Asked.isp;
  } else {
    asked["country"] = line.Asked.country;
    asked["ip"] = line.Asked.ip;
  }
  object["bound_with"] = std::move(asked);
  object["sn"] = line.Sn;
  object["ip"] = line.Ip;
  object["node"] = line.ForwardIp + ":" + std::to_string(line.ForwardPort);
  object["bound_at"] = core::rfc3339Millis(
      std::chrono::duration_cast<std::chrono::milliseconds>(line.BoundAt.time_since_epoch()).count());
  object["counters"] = countsObject(reading.counts);
  // The lineage is asked for with the reading's own line, not by port alone. If the port got
  // another line since the reading was taken, the answer is an empty lineage rather than one that
  // belongs to the new line.
  addHealth(object, reading, failovers.Of(reading.port, reading.line));
  // The port's byte budget: null when it has none.
  if (reading.budget) {
    object["budget_bytes"] = *reading.budget;
    object["budget_left"] = reading.budgetLeft();
  } else {
    object["budget_bytes"] = nullptr;
    object["budget_left"] = nullptr;
  }
  return object;
}

// Writes the shortest decimal text that reads back as the same double, with a point whatever the
// locale: 0.25 gives "0.25". The longest such text has 24 characters, so 32 are enough. to_chars
// adds no terminating zero, hence the string is built from the range; an error would give an empty
// text.
std::string number(double value) {
  char text[32];
  const auto [end, ec] = std::to_chars(text, text + sizeof text, value);
  return std::string(text, ec == std::errc{} ? end : text);
}

// A label value: backslash, double quote and line feed escaped. Values here come from fixed sets
// and numbers, so this is a guard, not a need.
std::string labelValue(std::string_view value) {
  std::string out;
  for (char c : value) {
    // The text a"b becomes a\"b, so the quote does not end the label value early.
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      // A raw line feed would end the sample in the middle, so it is written as a backslash and an
      // n.
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// Collects the metrics text by appending. It does not check the order of calls: the caller writes
// a family's header first, then all samples of that family, before it starts the next one.
class Exposition {
 public:
  // Name, type and help go out unescaped, so none of them may hold a line feed, and the help no
  // backslash that is not already escaped.
  void family(std::string_view name, std::string_view type, std::string_view help) {
    text_ += "# HELP ";
    text_ += name;
    text_ += ' ';
    text_ += help;
    text_ += "\n# TYPE ";
    text_ += name;
    text_ += ' ';
    text_ += type;
    text_ += '\n';
  }
  // Appends one line: the name x with label port "80" and value "3" gives x{port="80"} 3, and
  // without labels the braces are left out. The labels are views, read before the call returns, so
  // a caller may pass the result of std::to_string directly.
  void sample(std::string_view name, std::initializer_list<std::pair<std::string_view, std::string_view>> labels,
              std::string_view value) {
    text_ += name;
    if (labels.size() > 0) {
      text_ += '{';
      bool first = true;
      for (const auto& [key, labelText] : labels) {
        if (!first) text_ += ',';
        first = false;
        text_ += key;
        text_ += "=\"";
        text_ += labelValue(labelText);
        text_ += '"';
      }
      text_ += '}';
    }
    text_ += ' ';
    text_ += value;
    text_ += '\n';
  }
  // Integers, plain int included, come here and go on as decimal text; doubles must pass through
  // number first, or they would be cut to whole numbers.
  void sample(std::string_view name, std::initializer_list<std::pair<std::string_view, std::string_view>> labels,
              std::int64_t value) {
    sample(name, labels, std::to_string(value));
  }
  // Moves the text out, so it has to be the last call on the object.
  std::string take() { return std::move(text_); }

 private:
  std::string text_;
};

}  // namespace


// With `only` set the reply is that port's bare object, or nullopt when no reading exists for it.
// Without it the reply is an object with a "ports" array, which is empty, not nullopt, when no
// port is bound.
std::optional<std::string> RenderPorts(const Observation& observation, std::optional<std::int64_t> only) {
  const std::vector<PortReading> readings = observation.stats.Ports(only);
  if (only) {
    if (readings.empty()) {
      return std::nullopt;
    }
    return boost::json::serialize(portObject(readings.front(), observation.failovers));
  }
  boost::json::array ports;
  ports.reserve(readings.size());
  for (const PortReading& reading : readings) {
    ports.push_back(portObject(reading, observation.failovers));
  }
  boost::json::object reply;
  reply["ports"] = std::move(ports);
  return boost::json::serialize(reply);
}

// Builds the whole metrics page. The families for the process are always written; perPort adds
// those labelled by port, whose number of series grows with the bound ports.
std::string RenderMetrics(const Observation& observation, bool perPort) {
  Exposition out;
  // Copied once, so the process totals below come from the same reading.
  const CountsSnapshot process = observation.stats.Process();

  out.family("tamsioproxy_build_info", "gauge", "The program's version; always 1.");
  out.sample("tamsioproxy_build_info", {{"version", core::build::Version}}, 1);

  out.family("tamsioproxy_ports_bound", "gauge", "Local ports with a line bound.");
  // Counted from the table, whereas the port families further down use the readings of stats, so
  // the two may differ briefly while a port is being bound or released.
  out.sample("tamsioproxy_ports_bound", {}, static_cast<std::int64_t>(observation.table.Size()));

  out.family("tamsioproxy_tunnels_open", "gauge", "Tunnels relaying now.");
  out.sample("tamsioproxy_tunnels_open", {}, process.open);

  out.family("tamsioproxy_tunnels_opened_total", "counter", "Tunnels made, by the client's protocol.");
  for (const ClientProtocol protocol : TunnelProtocols) {
    out.sample("tamsioproxy_tunnels_opened_total", {{"protocol", proxy::protocolName(protocol)}},
               process.opened(protocol));
  }

  out.family("tamsioproxy_openings_failed_total", "counter",
             "Openings that gave no tunnel, by the client's protocol and the cause.");
  // Runs over all protocols, not just TunnelProtocols, because an opening can fail while its
  // protocol is still unknown. Combinations at zero are written too, so a series exists before its
  // first failure and the first increase is visible.
  for (int p = 0; p < ProtocolCount; ++p) {
    for (int c = 1; c < CauseCount; ++c) {
      out.sample("tamsioproxy_openings_failed_total",
                 {{"protocol", proxy::protocolName(static_cast<ClientProtocol>(p))},
                  {"cause", proxy::causeName(static_cast<OpeningCause>(c))}},
                 process.openings[p][c]);
    }
  }

  out.family("tamsioproxy_relayed_bytes_total", "counter",
             "Bytes relayed: up from clients to targets, down from targets to clients.");
  out.sample("tamsioproxy_relayed_bytes_total", {{"direction", "up"}}, process.up);
  out.sample("tamsioproxy_relayed_bytes_total", {{"direction", "down"}}, process.down);

  out.family("tamsioproxy_opening_duration_seconds", "histogram",
             "Time from the accept to the tunnel, of the tunnels made.");
  const HistogramReading times = observation.stats.OpeningTimes();
  // The format wants each bucket to include all smaller ones. Nothing is added up here, so
  // HistogramReading has to deliver cumulative counts.
  for (std::size_t i = 0; i < OpeningBuckets.size(); ++i) {
    out.sample("tamsioproxy_opening_duration_seconds_bucket", {{"le", number(OpeningBuckets[i])}}, times.buckets[i]);
  }
  // The +Inf bucket and the _count sample must be equal in this format; both are written from
  // times.count.
  out.sample("tamsioproxy_opening_duration_seconds_bucket", {{"le", "+Inf"}}, times.count);
  out.sample("tamsioproxy_opening_duration_seconds_sum", {}, number(times.sumSeconds));
  out.sample("tamsioproxy_opening_duration_seconds_count", {}, times.count);

  out.family("tamsioproxy_service_requests_total", "counter", "Calls to the service, by endpoint and result.");
  for (std::size_t e = 0; e < ServiceEndpoints.size(); ++e) {
    for (std::size_t r = 0; r < ServiceResults.size(); ++r) {
      // The same indexes pick the labels and the counter, so the order of ServiceEndpoints and
      // ServiceResults must match the one used when counting.
      out.sample("tamsioproxy_service_requests_total", {{"endpoint", ServiceEndpoints[e]}, {"result", ServiceResults[r]}},
                 observation.service.Read(e, r));
    }
  }

  out.family("tamsioproxy_control_requests_total", "counter",
             "Control API requests answered, by route and status code; only those seen.");
  for (std::size_t r = 0; r < ControlRoutes.size(); ++r) {
    for (std::size_t c = 0; c < ControlCodes.size(); ++c) {
      // Read once into a local, so the value tested is also the value printed even if a request is
      // counted in between.
      const std::int64_t count = observation.control.Read(r, c);
      if (count > 0) {
        // The entry 0 in ControlCodes collects the codes without an entry of their own and is
        // shown as "other".
        const std::string code = ControlCodes[c] == 0 ? "other" : std::to_string(ControlCodes[c]);
        out.sample("tamsioproxy_control_requests_total", {{"route", ControlRoutes[r]}, {"code", code}}, count);
      }
    }
  }

  out.family("tamsioproxy_access_log_dropped_total", "counter",
             "Access-log lines dropped: the log's buffer was full, or its file refused them (a full disk).");
  out.sample("tamsioproxy_access_log_dropped_total", {}, observation.stats.AccessLogDropped());

  out.family("tamsioproxy_open_fds", "gauge", "Open file descriptors of the process.");
  // -1 means that the number could not be found out, here and for the limit below; 0 would look
  // like a real reading.
  out.sample("tamsioproxy_open_fds", {}, core::countOpenDescriptors().value_or(-1));
  out.family("tamsioproxy_max_fds", "gauge", "The process's limit of open file descriptors (soft).");
  out.sample("tamsioproxy_max_fds", {}, core::softDescriptorLimit().value_or(-1));

  // Health and failover.
  const std::vector<PortReading> ports = observation.stats.Ports();
  // The readings just taken serve every port family below, so all of them show the same ports.
  // They are needed without perPort too, for the count of failing ports.
  out.family("tamsioproxy_ports_failing", "gauge",
             "Bound ports whose line is failing (a run of its own failed openings, -health_failures).");
  out.sample("tamsioproxy_ports_failing", {},
             static_cast<std::int64_t>(std::count_if(ports.begin(), ports.end(),
                                                     [](const PortReading& port) { return port.health.failing; })));
  out.family("tamsioproxy_failovers_total", "counter",
             "Failovers of failing dynamic lines to a new line (-failover), by result.");
  out.sample("tamsioproxy_failovers_total", {{"result", "ok"}}, observation.failovers.Read(true));
  out.sample("tamsioproxy_failovers_total", {{"result", "failed"}}, observation.failovers.Read(false));
  if (perPort) {
    out.family("tamsioproxy_port_failing", "gauge", "1 while a bound port's line is failing, else 0.");
    // Each family has its own loop over the ports, because the format wants all samples of a
    // family in one group; a single loop over the ports would mix them.
    for (const PortReading& port : ports) {
      out.sample("tamsioproxy_port_failing", {{"port", std::to_string(port.port)}}, port.health.failing ? 1 : 0);
    }
    out.family("tamsioproxy_port_consecutive_failures", "gauge",
               "Failed openings in a row that were a bound port's line's own fault.");
    for (const PortReading& port : ports) {
      out.sample("tamsioproxy_port_consecutive_failures", {{"port", std::to_string(port.port)}},
                 port.health.consecutiveFailures);
    }
  }

  if (perPort) {
    // The port label stays the same when another line is bound, so these totals can fall back.
    // Prometheus takes a falling counter for a restart from zero.
    out.family("tamsioproxy_port_relayed_bytes_total", "counter",
               "Bytes relayed through a bound port's line since it was bound, by direction.");
    for (const PortReading& port : ports) {
      // Kept in a variable because several samples use it and the label pairs only view its text.
      const std::string label = std::to_string(port.port);
      out.sample("tamsioproxy_port_relayed_bytes_total", {{"port", label}, {"direction", "up"}}, port.counts.up);
      out.sample("tamsioproxy_port_relayed_bytes_total", {{"port", label}, {"direction", "down"}}, port.counts.down);
    }
    out.family("tamsioproxy_port_tunnels_open", "gauge", "Tunnels relaying now through a bound port's line.");
    for (const PortReading& port : ports) {
      out.sample("tamsioproxy_port_tunnels_open", {{"port", std::to_string(port.port)}}, port.counts.open);
    }
    out.family("tamsioproxy_port_tunnels_opened_total", "counter",
               "Tunnels made through a bound port's line since it was bound, by the client's protocol.");
    for (const PortReading& port : ports) {
      const std::string label = std::to_string(port.port);
      for (const ClientProtocol protocol : TunnelProtocols) {
        out.sample("tamsioproxy_port_tunnels_opened_total", {{"port", label}, {"protocol", proxy::protocolName(protocol)}},
                   port.counts.opened(protocol));
      }
    }
    out.family("tamsioproxy_port_openings_failed_total", "counter",
               "Openings on a bound port's line that gave no tunnel, by cause.");
    for (const PortReading& port : ports) {
      const std::string label = std::to_string(port.port);
      // No protocol label here, unlike the process-wide family: a port adds CauseCount - 1 series
      // instead of that number times ProtocolCount.
      for (int c = 1; c < CauseCount; ++c) {
        const auto cause = static_cast<OpeningCause>(c);
        out.sample("tamsioproxy_port_openings_failed_total", {{"port", label}, {"cause", proxy::causeName(cause)}},
                   port.counts.failed(cause));
      }
    }
    // Byte budgets: only the ports that have one.
    out.family("tamsioproxy_port_budget_bytes", "gauge", "A bound port's byte budget (up and down together).");
    for (const PortReading& port : ports) {
      // A port without a budget gets no sample at all, since a 0 would read as a budget of
      // nothing.
      if (port.budget) {
        out.sample("tamsioproxy_port_budget_bytes", {{"port", std::to_string(port.port)}}, *port.budget);
      }
    }
    out.family("tamsioproxy_port_budget_left_bytes", "gauge",
               "Bytes a bound port's line may still relay under the port's budget; at 0 new openings are refused.");
    for (const PortReading& port : ports) {
      // The same test on the same readings as above, so a port has either both budget series or
      // neither.
      if (port.budget) {
        out.sample("tamsioproxy_port_budget_left_bytes", {{"port", std::to_string(port.port)}}, port.budgetLeft());
      }
    }
  }
  return out.take();
}

}  // namespace tamsio::observe
