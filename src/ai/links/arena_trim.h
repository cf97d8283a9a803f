// The allocator's hold on memory a link command freed. The commands that
// read the whole library run on the command pool's threads; glibc keeps the
// free top of a thread's arena up to its trim threshold, which grows with the
// largest block freed (to 64 MiB), and malloc_trim does not give a thread
// arena's top back. So each pool thread that ran a scan kept tens of MiB.
#pragma once

namespace quillora::commands::ai_commands::links {

// Fixes the process's trim threshold at 1 MiB, so that free() gives back
// what lies above it at the top of every arena. Once per process; later calls
// do nothing.
void limit_arena_tops();

}  // namespace quillora::commands::ai_commands::links
