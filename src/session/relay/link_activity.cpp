#include "session/relay/link_activity.h"

namespace varnolt {

void LinkActivity::received(Clock::time_point now) {
  quiet_ = {};
  mark_ = now;
  ++arrivals_;
}

void LinkActivity::write_started(Clock::time_point now) {
  if (writing_) return;
  quiet_ += now - mark_;
  mark_ = now;
  writing_ = true;
  write_start_ = now;
}

void LinkActivity::write_ended(Clock::time_point now, bool moved) {
  if (!writing_) return;
  writing_ = false;
  // A write that moved bytes was the link at work all along, however long it waited.
  if (!moved) quiet_ += now - mark_;
  mark_ = now;
}

}  // namespace varnolt
