#include "session/media/h264_encoder.h"

#include <wels/codec_api.h>

#include <algorithm>
#include <limits>

#include "session/media/frame_packet.h"

namespace varnolt {

void OpenH264EncoderDeleter::operator()(ISVCEncoder* encoder) const {
  encoder->Uninitialize();
  WelsDestroySVCEncoder(encoder);
}

namespace {

constexpr int kBitrate = 5'000'000;
constexpr float kFrameRate = 15.0f;
constexpr std::uint32_t kMaxLongSide = 3840;
constexpr std::uint32_t kMaxShortSide = 2160;

OpenH264Encoder create_encoder() {
  ISVCEncoder* raw = nullptr;
  if (WelsCreateSVCEncoder(&raw) != 0 || raw == nullptr) return nullptr;
  // Quiet from the start: InitializeExt would otherwise print its parameter warnings.
  int trace = 0;
  raw->SetOption(ENCODER_OPTION_TRACE_LEVEL, &trace);
  return OpenH264Encoder(raw);
}

bool initialise(EncoderState& state) {
  if (std::max(state.width, state.height) > kMaxLongSide || std::min(state.width, state.height) > kMaxShortSide)
    return false;
  ISVCEncoder& enc = *state.encoder;
  SEncParamExt p{};
  if (enc.GetDefaultParams(&p) != 0) return false;
  p.iUsageType = SCREEN_CONTENT_REAL_TIME;
  p.iPicWidth = static_cast<int>(state.width);
  p.iPicHeight = static_cast<int>(state.height);
  p.iTargetBitrate = kBitrate;
  p.iRCMode = RC_BITRATE_MODE;
  p.fMaxFrameRate = kFrameRate;
  p.iTemporalLayerNum = 1;
  p.iSpatialLayerNum = 1;
  SSpatialLayerConfig& layer = p.sSpatialLayers[0];
  layer.iVideoWidth = p.iPicWidth;
  layer.iVideoHeight = p.iPicHeight;
  layer.fFrameRate = kFrameRate;
  layer.iSpatialBitrate = kBitrate;
  layer.iMaxSpatialBitrate = kBitrate;
  layer.sSliceArgument.uiSliceMode = SM_SINGLE_SLICE;
  layer.sSliceArgument.uiSliceNum = 1;
  // The capture converts with BT.601 limited-range weights; the stream says so, or decoders
  // guess BT.709 for HD pictures.
  layer.bVideoSignalTypePresent = true;
  layer.uiVideoFormat = VF_UNDEF;
  layer.bFullRange = false;
  layer.bColorDescriptionPresent = true;
  layer.uiColorPrimaries = CP_SMPTE170M;
  layer.uiTransferCharacteristics = TRC_SMPTE170M;
  layer.uiColorMatrix = CM_SMPTE170M;
  p.iComplexityMode = LOW_COMPLEXITY;
  p.uiIntraPeriod = kIdrInterval;
  p.eSpsPpsIdStrategy = INCREASING_ID;
  p.bEnableFrameSkip = true;
  p.iMaxQp = 51;
  p.iMinQp = 0;
  p.bEnableLongTermReference = false;
  p.iLtrMarkPeriod = 30;
  p.iMultipleThreadIdc = 2;
  p.iLoopFilterDisableIdc = 0;
  p.bEnableDenoise = false;
  p.bEnableBackgroundDetection = true;
  p.bEnableAdaptiveQuant = true;
  p.bEnableSceneChangeDetect = false;
  if (enc.InitializeExt(&p) != 0) return false;
  int trace = 0;
  if (enc.SetOption(ENCODER_OPTION_TRACE_LEVEL, &trace) != 0) return false;
  int format = videoFormatI420;
  if (enc.SetOption(ENCODER_OPTION_DATAFORMAT, &format) != 0) return false;
  state.initialised = true;
  return true;
}

bool is_key_type(EVideoFrameType type) {
  return type == videoFrameTypeIDR || type == videoFrameTypeI || type == videoFrameTypeIPMixed;
}

std::string collect_payload(const SFrameBSInfo& info) {
  std::string payload;
  for (int l = 0; l < info.iLayerNum; ++l) {
    const SLayerBSInfo& layer = info.sLayerInfo[l];
    std::size_t size = 0;
    for (int i = 0; i < layer.iNalCount; ++i) size += static_cast<std::size_t>(layer.pNalLengthInByte[i]);
    payload.append(reinterpret_cast<const char*>(layer.pBsBuf), size);
  }
  return payload;
}

// True when each plane holds the whole width x height frame through its stride.
bool holds_whole_frame(const CapturedFrame& frame) {
  const I420View& p = frame.i420;
  const std::uint64_t chroma_w = (std::uint64_t{frame.width} + 1) / 2;
  const std::uint64_t chroma_h = (std::uint64_t{frame.height} + 1) / 2;
  auto holds = [](std::span<const std::uint8_t> plane, std::uint64_t stride, std::uint64_t w, std::uint64_t h) {
    return stride >= w && plane.size() >= stride * (h - 1) + w;
  };
  return holds(p.y, p.y_stride, frame.width, frame.height) && holds(p.u, p.uv_stride, chroma_w, chroma_h) &&
         holds(p.v, p.uv_stride, chroma_w, chroma_h);
}

}  // namespace

std::optional<std::string> encode_frame(std::optional<EncoderState>& state, const std::string& session_id,
                                        const CapturedFrame& frame, bool force_keyframe) {
  return encode_frame(state, session_id, frame, force_keyframe, std::chrono::steady_clock::now());
}

std::optional<std::string> encode_frame(std::optional<EncoderState>& state, const std::string& session_id,
                                        const CapturedFrame& frame, bool force_keyframe,
                                        std::chrono::steady_clock::time_point now) {
  if (frame.width < kMinEncodedSide || frame.height < kMinEncodedSide) return std::nullopt;
  const std::uint32_t w = frame.width & ~1u;
  const std::uint32_t h = frame.height & ~1u;
  // The encoder reads the top-left w x h pixels in place through the strides: an odd size needs
  // no copy, and the 2 x 2 chroma blocks of the cropped picture are those of the frame. The
  // planes must hold the whole frame either way.
  if (!holds_whole_frame(frame)) return std::nullopt;

  if (state && state->width == w && state->height == h) {
    if (force_keyframe || state->frames_since_idr >= kIdrInterval) {
      if (state->initialised) state->encoder->ForceIntraFrame(true);
      state->frames_since_idr = 0;
    }
  } else {
    OpenH264Encoder fresh = create_encoder();
    if (!fresh) return std::nullopt;
    state.reset();
    state.emplace();
    state->encoder = std::move(fresh);
    state->width = w;
    state->height = h;
    state->started = now;
  }

  EncoderState& s = *state;
  SSourcePicture picture{};
  picture.iColorFormat = videoFormatI420;
  picture.iPicWidth = static_cast<int>(w);
  picture.iPicHeight = static_cast<int>(h);
  picture.iStride[0] = static_cast<int>(frame.i420.y_stride);
  picture.iStride[1] = static_cast<int>(frame.i420.uv_stride);
  picture.iStride[2] = static_cast<int>(frame.i420.uv_stride);
  // OpenH264 only reads the source picture.
  picture.pData[0] = const_cast<std::uint8_t*>(frame.i420.y.data());
  picture.pData[1] = const_cast<std::uint8_t*>(frame.i420.u.data());
  picture.pData[2] = const_cast<std::uint8_t*>(frame.i420.v.data());
  // With every picture stamped alike the rate control sees no time pass: once a busy spell has
  // filled its budget it goes on skipping pictures, and a still screen never drains it.
  const auto since_start = std::chrono::duration_cast<std::chrono::milliseconds>(now - s.started).count();
  picture.uiTimeStamp = since_start > 0 ? since_start : 0;

  SFrameBSInfo info{};
  if ((!s.initialised && !initialise(s)) || s.encoder->EncodeFrame(&picture, &info) != 0) {
    state.reset();
    return std::nullopt;
  }
  if (s.frames_since_idr < std::numeric_limits<std::uint32_t>::max()) ++s.frames_since_idr;

  FramePacket packet{session_id, w, h, is_key_type(info.eFrameType), collect_payload(info)};
  if (packet.payload.empty()) return std::nullopt;
  return write_frame_packet(packet);
}

}  // namespace varnolt
