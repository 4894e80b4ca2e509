// One descriptor held back for a moment when the process has used up all the others. Thousands of
// proxy clients can fill the descriptor table; then every accept fails, the control API's too, and
// the operator could not reach it to free ports. Giving the reserve back lets exactly one more
// descriptor be opened, for the caller waiting at the control API.
#pragma once

#include <atomic>

namespace tamsio::core {

class DescriptorReserve {
 public:
  // Takes the reserve at once (a descriptor on /dev/null); without a free descriptor it starts empty.
  DescriptorReserve();
  ~DescriptorReserve();
  DescriptorReserve(const DescriptorReserve&) = delete;
  DescriptorReserve& operator=(const DescriptorReserve&) = delete;

  // Closes the reserve so that its slot can be used. False when there was none to give.
  bool release();
  // Takes the reserve again if it is not held; quietly stays empty while no descriptor is free,
  // so callers simply try again later. Safe from any thread.
  void restore();
  bool held() const { return fd_.load() >= 0; }

 private:
  std::atomic<int> fd_{-1};
};

}  // namespace tamsio::core
