#include "app/runtime.h"

#include <cstdio>
#include <exception>

namespace varnolt {

Runtime::Runtime(unsigned threads) : guard_(io_.get_executor()) {
  for (unsigned i = 0; i < threads; ++i) {
    threads_.emplace_back([this] {
      for (;;) {
        try {
          io_.run();
          return;
        } catch (const std::exception& e) {
          std::fprintf(stderr, "varnolt: a task failed: %s\n", e.what());
        } catch (...) {
          std::fprintf(stderr, "varnolt: a task failed\n");
        }
      }
    });
  }
}

Runtime::~Runtime() {
  guard_.reset();
  io_.stop();
  for (std::thread& t : threads_) t.join();
}

}  // namespace varnolt
