// The allocator's hold on freed memory. glibc keeps the free top of each
// arena up to its trim threshold, which grows with the largest block freed
// (to 64 MiB), and malloc_trim does not give a thread arena's top back; so a
// thread that read the whole library, or handed over a large reply, keeps
// tens of MiB. A fixed threshold also keeps blocks from 128 KiB up in
// mappings of their own, returned whole when freed.
#pragma once

namespace quillora::arena_trim {

// Fixes the process's trim threshold at 1 MiB, so that free() gives back
// what lies above it at the top of every arena. Once per process; later calls
// do nothing.
void limit_arena_tops();

}  // namespace quillora::arena_trim
