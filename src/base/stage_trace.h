#pragma once

#include <cstdint>
#include <string_view>

namespace varnolt {

// Timestamped marks of the stages that a frame or an input event passes, for measuring delays.
// Off unless the environment variable VARNOLT_STAGE_TRACE names a file when the first mark is
// asked for; then each mark appends one JSON line to it:
//   {"t":<CLOCK_REALTIME in ms>,"pid":<process>,"mark":"<name>","size":<bytes>,"seq":<n>}
// Off, a mark costs one load of a flag. Safe from any thread.
bool stage_trace_on();
void stage_mark(std::string_view mark, std::uint64_t size = 0, std::uint64_t seq = 0);

}  // namespace varnolt
