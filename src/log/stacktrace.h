// Stack traces for error records (internal to the log module).
//
// The text is one entry per frame, outermost last: the function name, a line
// break, a tab, the source file and line ("file.cc:42"); entries separated by
// line breaks. Names and positions come from the program's debug information
// through GCC's libbacktrace (inlined calls appear as frames of their own);
// without debug information the symbol name stands alone with "??:0".
//
// Thread-safety: safe to call from many threads.
#pragma once

#include <string>

namespace tarnwell::log::internal {

// The stack of the caller's caller's ... : `skip` frames above the function
// that calls CaptureStacktrace are left out (0 starts at that function).
std::string CaptureStacktrace(int skip);

}  // namespace tarnwell::log::internal
