#pragma once

// ThreadSanitizer cannot see GLib's queues (uninstrumented): a hand-off to another thread
// through them is marked here, release before posting and acquire where the work is taken.
#if defined(__SANITIZE_THREAD__)
#define VARNOLT_TSAN_HANDOFF 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VARNOLT_TSAN_HANDOFF 1
#endif
#endif

#if defined(VARNOLT_TSAN_HANDOFF)
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
#endif

namespace varnolt::webview {

inline void tsan_release(void* addr) {
#if defined(VARNOLT_TSAN_HANDOFF)
  __tsan_release(addr);
#else
  (void)addr;
#endif
}

inline void tsan_acquire(void* addr) {
#if defined(VARNOLT_TSAN_HANDOFF)
  __tsan_acquire(addr);
#else
  (void)addr;
#endif
}

}  // namespace varnolt::webview
