#pragma once

#include <memory>
#include <vector>

#include "platform/desktop.h"

namespace varnolt::testing {

// A desktop without monitors and without input: every capture fails with "no monitor" (the
// capture loop keeps running) and no input synthesizer can be made.
inline Desktop screenless_desktop() {
  class NoMonitors : public ScreenCapturer {
   public:
    Result<std::vector<MonitorId>> list_monitors() override { return std::vector<MonitorId>{}; }
    std::optional<float> scale_factor(MonitorId) override { return std::nullopt; }
    std::optional<std::uint32_t> mode_width(MonitorId) override { return std::nullopt; }
    std::optional<std::uint32_t> mode_height(MonitorId) override { return std::nullopt; }
    std::optional<std::int32_t> origin_x(MonitorId) override { return std::nullopt; }
    std::optional<std::int32_t> origin_y(MonitorId) override { return std::nullopt; }
    Result<BgraView> capture(MonitorId) override { return Error("no monitor"); }
  };
  return Desktop{[] { return std::make_unique<NoMonitors>(); }, [] { return std::unique_ptr<InputSynthesizer>(); }};
}

}  // namespace varnolt::testing
