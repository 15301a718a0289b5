#include "session/media/h264_encoder.h"

#include <libyuv/convert.h>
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

}  // namespace

std::optional<std::string> encode_frame(std::optional<EncoderState>& state, const std::string& session_id,
                                        const CapturedFrame& frame, bool force_keyframe) {
  if (frame.width < kMinEncodedSide || frame.height < kMinEncodedSide) return std::nullopt;
  const std::uint32_t w = frame.width & ~1u;
  const std::uint32_t h = frame.height & ~1u;
  // The top-left w x h pixels are read in place through the row stride, so an odd size needs
  // no copy; the buffer must hold the whole frame either way.
  const std::uint64_t needed = std::uint64_t{frame.width} * frame.height * 3;
  if (frame.rgb.size() < needed) return std::nullopt;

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
  }

  EncoderState& s = *state;
  const std::size_t luma = std::size_t{w} * h;
  const std::size_t chroma = luma / 4;
  if (!s.i420) s.i420 = std::make_unique_for_overwrite<std::uint8_t[]>(luma + 2 * chroma);
  std::uint8_t* y = s.i420.get();
  std::uint8_t* u = y + luma;
  std::uint8_t* v = u + chroma;
  // libyuv's "RAW" is R, G, B in memory; its I420 is BT.601 limited range with 2x2 chroma.
  libyuv::RAWToI420(frame.rgb.data(), static_cast<int>(frame.width * 3), y, static_cast<int>(w), u,
                    static_cast<int>(w / 2), v, static_cast<int>(w / 2), static_cast<int>(w), static_cast<int>(h));

  SSourcePicture picture{};
  picture.iColorFormat = videoFormatI420;
  picture.iPicWidth = static_cast<int>(w);
  picture.iPicHeight = static_cast<int>(h);
  picture.iStride[0] = static_cast<int>(w);
  picture.iStride[1] = static_cast<int>(w / 2);
  picture.iStride[2] = static_cast<int>(w / 2);
  picture.pData[0] = y;
  picture.pData[1] = u;
  picture.pData[2] = v;
  picture.uiTimeStamp = 0;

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
