/*
 * Sleeps in 66 ms steps until the shared running flag reads false.
 */
#include "session/capture_loop.h"

#include <chrono>
#include <thread>

namespace varnolt {

void capture_loop(CaptureLoopInputs inputs) {
  while (inputs.running->load()) std::this_thread::sleep_for(std::chrono::milliseconds(66));
}

}  // namespace varnolt
