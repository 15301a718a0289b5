/*
 * Implements the backlog counter under one mutex: admit and admit_notice raise the in-flight
 * count, handled lowers it, and admit keeps a dropping flag so frames stay refused until one that
 * starts a picture group finds room.
 */
#include "session/console/frame_backlog.h"

namespace varnolt {

bool FrameBacklog::admit(bool starts_picture_group) {
  std::lock_guard lock(mutex_);
  if (dropping_ && !starts_picture_group) return false;
  if (in_flight_ >= limit_) {
    dropping_ = true;
    return false;
  }
  dropping_ = false;
  ++in_flight_;
  return true;
}

bool FrameBacklog::admit_notice() {
  std::lock_guard lock(mutex_);
  if (in_flight_ >= limit_) return false;
  ++in_flight_;
  return true;
}

void FrameBacklog::handled() {
  std::lock_guard lock(mutex_);
  if (in_flight_ > 0) --in_flight_;
}

std::size_t FrameBacklog::in_flight() const {
  std::lock_guard lock(mutex_);
  return in_flight_;
}

bool has_idr_slice(std::string_view annex_b) {
  // Every NAL unit follows a 00 00 01 start code (a four-byte one ends in the same three bytes).
  for (std::size_t i = 0; i + 3 < annex_b.size(); ++i) {
    if (annex_b[i] != 0 || annex_b[i + 1] != 0 || annex_b[i + 2] != 1) continue;
    // Example: the bytes 00 00 01 65 give a type of 0x65 & 0x1F = 5, an IDR slice; the loop bound
    // guarantees the type byte exists.
    if ((static_cast<unsigned char>(annex_b[i + 3]) & 0x1F) == 5) return true;
    // Together with ++i this jumps to the header byte, so the start code just found is not
    // searched again.
    i += 2;
  }
  return false;
}

}  // namespace varnolt
