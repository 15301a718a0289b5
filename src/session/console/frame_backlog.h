#pragma once

#include <cstddef>
#include <mutex>
#include <string_view>

namespace varnolt {

// At most this many frames and keepalives are on their way from the console session to the page
// at once.
inline constexpr std::size_t kFrameBacklogLimit = 8;

// Bounds the frames handed to the page and not yet handled there. A frame that finds the
// backlog full is dropped, and so is every frame after it up to the next one that the decoder
// can start from (an IDR picture), so that no picture is shown with a lost reference.
// Safe from any thread.
class FrameBacklog {
 public:
  explicit FrameBacklog(std::size_t limit = kFrameBacklogLimit) : limit_(limit) {}

  // Whether this frame goes to the page; when it does, it counts as in flight until handled().
  bool admit(bool starts_picture_group);
  // The same for an event without a picture (a keepalive): it goes while there is room; one that
  // finds the backlog full is dropped alone, and no frame with it.
  bool admit_notice();
  // The page has handled one admitted frame or event.
  void handled();
  std::size_t in_flight() const;

 private:
  mutable std::mutex mutex_;
  const std::size_t limit_;
  std::size_t in_flight_ = 0;
  bool dropping_ = false;
};

// Whether an H.264 Annex-B stream holds a slice of an IDR picture (NAL unit type 5).
bool has_idr_slice(std::string_view annex_b);

}  // namespace varnolt
