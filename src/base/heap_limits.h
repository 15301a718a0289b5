#pragma once

namespace varnolt {

// Keeps the allocator from holding on to large freed buffers: blocks of 128 KiB and more are
// mapped on their own and handed back when freed, and a heap's free top above 128 KiB goes back
// to the system. Without this, glibc raises both limits after the first large block is freed
// (up to 32 and 64 MiB), so a share's frame buffers and encoder, once freed, stay resident in
// the arenas of the threads that used them. Call once, before any thread starts.
void limit_retained_heap();

}  // namespace varnolt
