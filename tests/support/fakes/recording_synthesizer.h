#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/input_synthesizer.h"

namespace varnolt::testing {

// What a synthesizer was asked to do, in order ("press left", "release right", "type a", "key").
struct SynthesizerOps {
  std::mutex mutex;
  std::vector<std::string> ops;
  void add(std::string op) {
    std::lock_guard lock(mutex);
    ops.push_back(std::move(op));
  }
  std::vector<std::string> snapshot() {
    std::lock_guard lock(mutex);
    return ops;
  }
};

// A synthesizer that only records the button and key operations into shared ops.
class RecordingSynthesizer : public InputSynthesizer {
 public:
  explicit RecordingSynthesizer(std::shared_ptr<SynthesizerOps> ops) : ops_(std::move(ops)) {}
  bool move_to(std::int32_t, std::int32_t) override { return true; }
  bool press(MouseButton b) override { return add("press", b); }
  bool release(MouseButton b) override { return add("release", b); }
  bool click(MouseButton b) override { return add("click", b); }
  bool click_key(NamedKey) override {
    ops_->add("key");
    return true;
  }
  bool type_text(std::string_view t) override {
    ops_->add("type " + std::string(t));
    return true;
  }

 private:
  bool add(const char* what, MouseButton b) {
    static const char* const names[] = {"left", "middle", "right"};
    ops_->add(std::string(what) + " " + names[static_cast<int>(b)]);
    return true;
  }
  std::shared_ptr<SynthesizerOps> ops_;
};

}  // namespace varnolt::testing
