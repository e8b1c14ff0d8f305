#include "log/stacktrace.h"

#include <cxxabi.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#if __has_include(<backtrace.h>)
#include <backtrace.h>
#define TARNWELL_HAVE_LIBBACKTRACE 1
#else
#include <dlfcn.h>
#include <execinfo.h>
#endif

namespace tarnwell::log::internal {
namespace {

// Demangles C++ linkage names; other names (C functions, or the short names
// debug information gives some functions) stay as they are. Only "_Z" names are
// handed to the demangler: a plain "g" would otherwise come back as __float128.
std::string Demangle(const char* name) {
  if (name == nullptr) return "";
  if (name[0] != '_' || name[1] != 'Z') return name;
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> d(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                           std::free);
  return status == 0 && d ? std::string(d.get()) : std::string(name);
}

void AppendFrame(std::string& out, const std::string& function, const char* file, int line) {
  if (!out.empty()) out += '\n';
  out += function.empty() ? "??" : function;
  out += "\n\t";
  if (file != nullptr) {
    out += file;
    out += ':';
    out += std::to_string(line);
  } else {
    out += "??:0";
  }
}

#ifdef TARNWELL_HAVE_LIBBACKTRACE

void IgnoreError(void*, const char*, int) {}

backtrace_state* State() {
  // Threaded state; created once and kept for the life of the process.
  static backtrace_state* state = backtrace_create_state(nullptr, 1, IgnoreError, nullptr);
  return state;
}

struct Walk {
  std::string out;
  std::string symbol;  // filled by the symbol-table fallback
};

void OnSymbol(void* data, uintptr_t, const char* symname, uintptr_t, uintptr_t) {
  static_cast<Walk*>(data)->symbol = symname != nullptr ? symname : "";
}

// Debug information names some functions without their scope ("TestBody").
// The symbol table names the function that contains the pc with its full
// scope; it is used when it names the same function (for an inlined frame it
// names the caller instead, and the short name stays).
bool SameFunction(const std::string& qualified, std::string_view short_name) {
  for (size_t pos = qualified.find(short_name); pos != std::string::npos;
       pos = qualified.find(short_name, pos + 1)) {
    size_t end = pos + short_name.size();
    bool starts = pos == 0 || qualified[pos - 1] == ':' || qualified[pos - 1] == ' ';
    bool ends = end == qualified.size() || qualified[end] == '(';
    if (starts && ends) return true;
  }
  return false;
}

int OnFrame(void* data, uintptr_t pc, const char* filename, int lineno, const char* function) {
  auto* walk = static_cast<Walk*>(data);
  if (pc == 0 || pc == static_cast<uintptr_t>(-1)) return 0;
  std::string name = Demangle(function);
  if (function == nullptr || std::string_view(name).find("::") == std::string_view::npos) {
    walk->symbol.clear();
    backtrace_syminfo(State(), pc, OnSymbol, IgnoreError, walk);
    std::string symbol = Demangle(walk->symbol.empty() ? nullptr : walk->symbol.c_str());
    if (function == nullptr || (!symbol.empty() && SameFunction(symbol, name))) name = symbol;
  }
  if (name.empty() && filename == nullptr) return 0;  // nothing worth showing
  AppendFrame(walk->out, name, filename, lineno);
  return 0;
}

#endif

}  // namespace

[[gnu::noinline]] std::string CaptureStacktrace(int skip) {
#ifdef TARNWELL_HAVE_LIBBACKTRACE
  Walk walk;
  backtrace_state* state = State();
  if (state == nullptr) return "";
  // backtrace_full starts at its caller, this function: skip it too.
  backtrace_full(state, skip + 1, OnFrame, IgnoreError, &walk);
  return walk.out;
#else
  void* pcs[64];
  int n = ::backtrace(pcs, 64);
  std::string out;
  for (int i = skip + 1; i < n; ++i) {
    Dl_info info{};
    std::string name;
    if (::dladdr(pcs[i], &info) != 0) name = Demangle(info.dli_sname);
    AppendFrame(out, name, nullptr, 0);
  }
  return out;
#endif
}

}  // namespace tarnwell::log::internal
