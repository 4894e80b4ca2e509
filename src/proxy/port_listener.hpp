// One listener per bound port, on 127.0.0.1, for the life of the process. Unbinding a port keeps
// its listener: its clients are then told that no IP is selected.
#pragma once

#include <cstdint>

namespace tamsio::proxy {

// Opens the port's listener and starts accepting, or finds that it is already ours. False when the
// port cannot be opened (held by another program, or outside 1..65535). Safe from any thread.
bool StartPortProxy(std::int64_t port);

// Whether the port has a listener of ours.
bool HasPortProxy(std::int64_t port);

}  // namespace tamsio::proxy
