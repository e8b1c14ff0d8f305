// Stack traces for error records (internal to the log module).
//
// The text is one entry per frame, innermost first: the function name, a line
// break, a tab, and where the code is: the object file's name and the offset
// of the call in it ("tarnwell+0x4f2a1b"); entries separated by line breaks.
// `addr2line -f -C -i -e <object file> <offset>` turns the offset into the
// source file and line offline. The process itself reads no debug information:
// loading a large program's DWARF for file:line positions took hundreds of
// megabytes and about a second on the logging thread. Function names come from
// the objects' symbol tables instead (elf_symbols.h); a frame whose function
// has no symbol is named "??".
//
// Bounded: at most kMaxStackFrames entries, function names cut to
// kMaxFunctionNameBytes (ending in "..."), and kMaxStacktraceBytes in all. A
// trace cut short ends with the entry "...\n\t(more frames)".
//
// Cost: the frames are walked with the unwinder's own tables; each code
// address is named once and its entry kept (up to kMaxCachedFrames
// addresses), so a repeated error costs the walk and a copy per frame. The
// first frame in an object file opens that file and indexes its symbol table
// (for the gateway, about two milliseconds and 130 KB kept).
//
// Thread-safety: safe to call from many threads.
#pragma once

#include <cstddef>
#include <string>

namespace tarnwell::log::internal {

inline constexpr int kMaxStackFrames = 32;
inline constexpr size_t kMaxFunctionNameBytes = 256;
inline constexpr size_t kMaxStacktraceBytes = 8192;
inline constexpr size_t kMaxCachedFrames = 4096;

// The stack of the caller's caller's ... : `skip` frames above the function
// that calls CaptureStacktrace are left out (0 starts at that function).
std::string CaptureStacktrace(int skip);

}  // namespace tarnwell::log::internal
