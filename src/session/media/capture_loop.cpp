#include "session/media/capture_loop.h"

#include <thread>

#include "base/stage_trace.h"
#include "session/media/frame_packet.h"
#include "session/relay/relay_protocol.h"

namespace varnolt {

namespace {

struct LoopState {
  std::optional<EncoderState> encoder;
  FrameBuffers buffers;
  std::uint64_t change_key = 0;
  std::uint64_t last_keepalive_ms = 0;
  bool force_keyframe = true;
  std::optional<std::string> session;  // the session that the last pass streamed to
  // When the last packet was sent, while it was a predicted picture (none after an IDR picture).
  std::optional<std::chrono::steady_clock::time_point> predicted_since;
  std::uint64_t passes = 0;  // numbers the stage marks of a pass
};

// The next pass reads the screen, changed or not, and codes it as an IDR picture.
void refresh_as_idr(LoopState& s) {
  s.change_key = 0;
  s.force_keyframe = true;
}

// One capture of a shared session: a new frame goes to the encoder and the frame channel, a still
// screen to a keepalive at most every kKeepaliveSpacingMs.
void capture_pass(CaptureLoopInputs& in, CaptureLoopLayers& layers, LoopState& s, const std::string& session_id,
                  std::chrono::steady_clock::time_point start) {
  const std::uint64_t pass = ++s.passes;
  stage_mark("capture", 0, pass);
  // A new session's viewer has no picture yet, however still the screen is: it starts at an IDR
  // picture, also when it took another's place between two passes.
  if (s.session != session_id) {
    s.session = session_id;
    refresh_as_idr(s);
  }
  CaptureResult result = layers.capture(s.change_key, s.buffers);
  if (std::holds_alternative<CaptureError>(result)) {
    s.force_keyframe = true;
    return;
  }
  if (std::holds_alternative<CaptureUnchanged>(result)) {
    const std::uint64_t now = layers.wall_clock_ms();
    const std::uint64_t since = now > s.last_keepalive_ms ? now - s.last_keepalive_ms : 0;
    if (since >= kKeepaliveSpacingMs) {
      in.queue.send(OutgoingMessage::text(keepalive_message(session_id)));
      s.last_keepalive_ms = now;
    }
    if (s.predicted_since && start - *s.predicted_since >= kStillRefreshDelay) {
      s.predicted_since.reset();
      refresh_as_idr(s);
    }
    return;
  }
  const CapturedFrame& frame = std::get<CapturedFrame>(result);
  in.frame_size->set(Size{frame.width, frame.height});
  in.screen_size->set(Size{frame.logical_width, frame.logical_height});
  in.screen_origin->set(Point{frame.origin_x, frame.origin_y});
  auto packet = layers.encode(s.encoder, session_id, frame, s.force_keyframe, start);
  if (!packet) {
    // Nothing went out (the rate control skipped the picture, say): the screen is read and offered
    // again on the next pass, changed or not, until a packet carries it.
    s.change_key = 0;
    return;
  }
  stage_mark("encoded", packet->size(), pass);
  const auto sent = read_frame_packet(*packet);
  s.predicted_since = sent && !sent->keyframe ? std::optional(start) : std::nullopt;
  in.frames.send(std::move(*packet));
  s.force_keyframe = false;
}

}  // namespace

std::uint64_t wall_clock_ms() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  if (since_epoch.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
}

void capture_loop(CaptureLoopInputs in, CaptureLoopLayers layers) {
  auto owned = std::make_unique<LoopState>();
  LoopState& s = *owned;
  while (in.running->load()) {
    if (!in.sharing->get()) {
      s.change_key = 0;
      s.encoder.reset();
      s.buffers = {};
      s.force_keyframe = true;
      layers.sleep(kCapturePeriod);
      continue;
    }
    const std::optional<std::string> session_id = in.active_session->get();
    if (!session_id) {
      layers.sleep(kCapturePeriod);
      continue;
    }
    // The writer has not taken the last packet yet (the link is full): a new one would replace
    // it, and every picture after a lost one would decode wrongly up to the next IDR. This period
    // is skipped; the next capture compares against the last encoded picture, so nothing is missed.
    if (in.frames.pending()) {
      layers.sleep(kCapturePeriod);
      continue;
    }
    const auto start = layers.monotonic_now();
    try {
      capture_pass(in, layers, s, *session_id, start);
    } catch (...) {
      // Out of memory or a failing layer: counts as a failed capture. The encoder may be half
      // way through a frame, so it starts afresh.
      s.encoder.reset();
      s.force_keyframe = true;
    }
    const auto elapsed = layers.monotonic_now() - start;
    if (elapsed < kCapturePeriod) layers.sleep(kCapturePeriod - elapsed);
  }
  s.encoder.reset();
}

void capture_loop(CaptureLoopInputs inputs, const ScreenCapturerFactory& open) {
  try {
    // This thread's own capturer, used from this thread only.
    std::unique_ptr<ScreenCapturer> screen = open ? open() : nullptr;
    if (!screen) return;
    CaptureLoopLayers layers{
        [&screen](std::uint64_t& key, FrameBuffers& buffers) { return capture_frame(*screen, key, buffers); },
        [](std::optional<EncoderState>& state, const std::string& session_id, const CapturedFrame& frame, bool force,
           std::chrono::steady_clock::time_point taken) {
          return encode_frame(state, session_id, frame, force, taken);
        },
        [] { return std::chrono::steady_clock::now(); },
        [] { return wall_clock_ms(); },
        [](std::chrono::steady_clock::duration d) { std::this_thread::sleep_for(d); },
    };
    capture_loop(std::move(inputs), std::move(layers));
  } catch (...) {
    // Nothing is reported from the capture thread; the connection ends it through `running`.
  }
}

}  // namespace varnolt
