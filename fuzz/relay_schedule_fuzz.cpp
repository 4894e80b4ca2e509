// The loop relay under schedules that the fuzzer writes: arrivals, reads, ends and departures of
// both peers, the loop's reports held back and handed over coalesced, yields resumed late. Whatever
// the schedule, every byte arrives once and in order, every end is passed on, and once nothing
// moves any more the relay waits for nothing that has already come.
//
// The input, two bytes a step: what happens (the first byte's low four bits), to which side (its
// next bit), and how much (the second byte, scaled). The first byte of all picks the sockets' buffer
// size, small or large (the large lets bulk go through a pipe), and AF_UNIX pairs or TCP.
#include "fuzz_check.hpp"

#include "../tests/unit/relay/scheduled_relay.hpp"

#include <cstddef>
#include <cstdint>

using tamsio::relay::testing::ScheduledRelay;
using Side = ScheduledRelay::Side;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) {
    return 0;
  }
  ScheduledRelay relay((data[0] & 1) != 0 ? 1 << 20 : 4096, (data[0] & 2) != 0);
  bool gone = false;
  for (std::size_t i = 1; i + 1 < size && i < 1 + 2 * 64; i += 2) {
    const Side side = (data[i] & 0x10) != 0 ? Side::target : Side::client;
    const std::size_t amount = (static_cast<std::size_t>(data[i + 1]) + 1) * 517;
    switch (data[i] & 0x0f) {
      case 0: case 1: case 2: relay.send(side, amount); break;
      case 3: case 4: relay.take(side, amount); break;
      case 5: case 6: case 7: relay.deliver(); break;
      case 8: relay.resume(); break;
      case 9: relay.shutdown(side); break;
      case 10:
        if ((data[i + 1] & 0xf0) == 0) {  // rarely: a departure ends most of what could follow
          relay.vanish(side);
          gone = true;
        }
        break;
      default: break;
    }
  }
  std::string fault = relay.settle();
  FUZZ_CHECK_MSG(fault.empty(), fault);
  if (!gone) {
    relay.shutdown(Side::client);
    relay.shutdown(Side::target);
    fault = relay.settle();
    FUZZ_CHECK_MSG(fault.empty(), fault);
    FUZZ_CHECK(relay.ended());
  }
  return 0;
}
