/*
 * Wraps OpenH264's decoder for AVC Annex-B input without error concealment. It keeps the luma
 * plane of the last picture decoded, with its size and a count of pictures.
 */
#include "support/h264_decoder.h"

#include <wels/codec_api.h>

#include <algorithm>
#include <stdexcept>

namespace varnolt::testing {

H264Decoder::H264Decoder() {
  if (WelsCreateDecoder(&decoder_) != 0 || !decoder_) throw std::runtime_error("WelsCreateDecoder");
  int quiet = WELS_LOG_QUIET;
  decoder_->SetOption(DECODER_OPTION_TRACE_LEVEL, &quiet);
  SDecodingParam param{};
  param.sVideoProperty.eVideoBsType = VIDEO_BITSTREAM_AVC;
  param.eEcActiveIdc = ERROR_CON_DISABLE;
  // A throwing constructor runs no destructor, so the decoder is destroyed here.
  if (decoder_->Initialize(&param) != 0) {
    WelsDestroyDecoder(decoder_);
    throw std::runtime_error("decoder Initialize");
  }
}

H264Decoder::~H264Decoder() {
  decoder_->Uninitialize();
  WelsDestroyDecoder(decoder_);
}

int H264Decoder::decode(std::string_view annex_b) {
  unsigned char* planes[3] = {};
  SBufferInfo info{};
  const auto state = decoder_->DecodeFrameNoDelay(reinterpret_cast<const unsigned char*>(annex_b.data()),
                                                  int(annex_b.size()), planes, &info);
  // Only an error-free call that put out a picture updates luma; otherwise the last picture stays.
  if (state == dsErrorFree && info.iBufferStatus == 1) {
    const auto& b = info.UsrData.sSystemBuffer;
    width = std::uint32_t(b.iWidth);
    height = std::uint32_t(b.iHeight);
    luma.resize(std::size_t{width} * height);
    // Rows are copied one by one because the stride may exceed the width: with width 640 and
    // stride 704, 64 bytes per row are skipped.
    for (std::uint32_t y = 0; y < height; ++y)
      std::copy_n(planes[0] + std::size_t{y} * b.iStride[0], width, luma.begin() + std::ptrdiff_t{y} * width);
    ++pictures;
  }
  return int(state);
}

}  // namespace varnolt::testing
