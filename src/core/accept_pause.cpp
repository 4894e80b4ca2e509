/*
 * Runs an accept error through nextAcceptStep, remembers the next pause and arms a loop deadline
 * for the wait.
 */
#include "core/accept_pause.hpp"

namespace tamsio::core {

AcceptStep AcceptPause::failed(const boost::system::error_code& ec) {
  const AcceptStep step = nextAcceptStep(ec, true, length_);
  length_ = step.nextPause;
  if (step.action == AcceptStep::Action::Pause) {
    loop_.deadlines(step.wait).arm(*this, loop_.now());
  }
  return step;
}

}  // namespace tamsio::core
