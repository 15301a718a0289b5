#pragma once

#include <glib-object.h>

#include <memory>
#include <utility>

namespace varnolt::webview {

// Owns one GObject reference.
template <class T>
class GRef {
 public:
  GRef() = default;
  explicit GRef(T* object) : object_(object) {}
  GRef(const GRef&) = delete;
  GRef& operator=(const GRef&) = delete;
  GRef(GRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  GRef& operator=(GRef&& other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }
  ~GRef() {
    if (object_) g_object_unref(object_);
  }
  T* get() const { return object_; }

 private:
  T* object_ = nullptr;
};

// Owns a C value that is released with Free (g_free, g_bytes_unref, g_error_free, ...).
template <auto Free>
struct GFree {
  template <class T>
  void operator()(T* value) const {
    Free(value);
  }
};
template <class T, auto Free>
using GOwned = std::unique_ptr<T, GFree<Free>>;

}  // namespace varnolt::webview
