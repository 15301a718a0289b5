#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace varnolt {

// A value behind its own mutex. Every access locks for one step and releases; no caller holds
// a cell across a suspension or while locking another cell.
template <class T>
class Cell {
 public:
  explicit Cell(T value = T{}) : value_(std::move(value)) {}

  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }
  // Replaces the value with a default one and returns the old value.
  T take() {
    std::lock_guard lock(mutex_);
    return std::exchange(value_, T{});
  }
  // Runs f on the value under the lock, for a read-modify-write in one step.
  template <class F>
  auto with(F&& f) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(value_);
  }

 private:
  mutable std::mutex mutex_;
  T value_;
};

template <class T>
using SharedCell = std::shared_ptr<Cell<T>>;

template <class T>
SharedCell<T> make_cell(T value = T{}) {
  return std::make_shared<Cell<T>>(std::move(value));
}

}  // namespace varnolt
