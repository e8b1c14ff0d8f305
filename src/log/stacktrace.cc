#include "log/stacktrace.h"

#include <cxxabi.h>
#include <limits.h>
#include <link.h>
#include <unistd.h>
#include <unwind.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>

#include "log/elf_symbols.h"

namespace tarnwell::log::internal {
namespace {

constexpr std::string_view kCutMarker = "\n...\n\t(more frames)";

// Demangles C++ linkage names; other names (C functions) stay as they are.
// Only "_Z" names are handed to the demangler: a plain "g" would otherwise
// come back as __float128.
std::string Demangle(std::string_view name) {
  std::string mangled(name);
  if (mangled.size() < 2 || mangled[0] != '_' || mangled[1] != 'Z') return mangled;
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> d(abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status),
                                           std::free);
  return status == 0 && d ? std::string(d.get()) : mangled;
}

// The code addresses of the stack, innermost first, one more than is shown so
// that a cut is known.
struct Walk {
  uintptr_t pcs[kMaxStackFrames + 1];
  int skip = 0;
  int count = 0;
};

_Unwind_Reason_Code OnUnwindFrame(_Unwind_Context* context, void* arg) {
  auto* walk = static_cast<Walk*>(arg);
  int before_instruction = 0;
  uintptr_t pc = _Unwind_GetIPInfo(context, &before_instruction);
  if (pc == 0) return _URC_END_OF_STACK;
  if (walk->skip > 0) {
    --walk->skip;
    return _URC_NO_REASON;
  }
  // A return address points past its call: one byte back is inside the call,
  // which names the right function when the call ends it (a call to a
  // function that does not return) and the right line for addr2line. A frame
  // a signal interrupted points at its instruction itself.
  if (before_instruction == 0) --pc;
  walk->pcs[walk->count++] = pc;
  return walk->count == static_cast<int>(std::size(walk->pcs)) ? _URC_END_OF_STACK : _URC_NO_REASON;
}

// The loaded object file that holds a code address.
struct ObjectQuery {
  uintptr_t pc = 0;
  bool found = false;
  uintptr_t base = 0;  // what the object's own addresses are moved by
  std::string path;    // empty for the program itself
};

int FindObject(dl_phdr_info* info, size_t, void* arg) {
  auto* q = static_cast<ObjectQuery*>(arg);
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& segment = info->dlpi_phdr[i];
    if (segment.p_type != PT_LOAD) continue;
    uintptr_t start = info->dlpi_addr + segment.p_vaddr;
    if (q->pc >= start && q->pc - start < segment.p_memsz) {
      q->found = true;
      q->base = info->dlpi_addr;
      q->path = info->dlpi_name != nullptr ? info->dlpi_name : "";
      return 1;
    }
  }
  return 0;
}

std::string_view BaseName(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Names code addresses and keeps what it found. Lives for the whole process
// (never destroyed, so that an error logged while statics are torn down still
// finds it).
class Symbolizer {
 public:
  // Appends the entry of `pc` (without a separator) to out.
  void AppendEntry(uintptr_t pc, std::string& out) {
    {
      std::lock_guard lock(frames_mu_);
      auto it = frames_.find(pc);
      if (it != frames_.end()) {
        out += it->second;
        return;
      }
    }
    std::string entry = Describe(pc);
    out += entry;
    std::lock_guard lock(frames_mu_);
    if (frames_.size() < kMaxCachedFrames) frames_.emplace(pc, std::move(entry));
  }

 private:
  std::string Describe(uintptr_t pc) {
    ObjectQuery q;
    q.pc = pc;
    ::dl_iterate_phdr(FindObject, &q);
    std::string name;
    std::string where;
    if (q.found) {
      bool program = q.path.empty();
      std::string mangled;
      if (const ElfSymbols* symbols = SymbolsOf(program ? "/proc/self/exe" : q.path)) {
        mangled = symbols->Lookup(pc - q.base);
      }
      name = mangled.empty() ? "??" : Demangle(mangled);
      where = program ? ProgramName() : std::string(BaseName(q.path));
      char offset[2 + 16 + 1];
      std::snprintf(offset, sizeof(offset), "0x%jx", static_cast<uintmax_t>(pc - q.base));
      where += '+';
      where += offset;
    } else {
      name = "??";
      char address[2 + 16 + 1];
      std::snprintf(address, sizeof(address), "0x%jx", static_cast<uintmax_t>(pc));
      where = address;
    }
    if (name.size() > kMaxFunctionNameBytes) {
      name.resize(kMaxFunctionNameBytes - 3);
      name += "...";
    }
    return name + "\n\t" + where;
  }

  // The symbols of an object file, read on first use; nullptr when it has
  // none that can be read.
  const ElfSymbols* SymbolsOf(const std::string& path) {
    std::lock_guard lock(objects_mu_);
    auto it = objects_.find(path);
    if (it != objects_.end()) return it->second.get();
    std::unique_ptr<ElfSymbols> symbols;
    // Only absolute paths: the virtual objects the kernel maps ("linux-vdso.so.1")
    // and objects loaded by a relative path would otherwise be looked for in
    // the working directory.
    if (!path.empty() && path[0] == '/') symbols = ElfSymbols::Load(path);
    return objects_.emplace(path, std::move(symbols)).first->second.get();
  }

  const std::string& ProgramName() {
    std::call_once(program_once_, [this] {
      char buf[PATH_MAX];
      ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
      std::string_view path = n > 0 ? std::string_view(buf, static_cast<size_t>(n)) : std::string_view();
      program_name_ = std::string(BaseName(path));
      // The kernel marks a program file replaced since it started.
      constexpr std::string_view kDeleted = " (deleted)";
      if (program_name_.ends_with(kDeleted)) program_name_.resize(program_name_.size() - kDeleted.size());
      if (program_name_.empty()) program_name_ = "program";
    });
    return program_name_;
  }

  std::mutex frames_mu_;
  std::unordered_map<uintptr_t, std::string> frames_;
  std::mutex objects_mu_;
  std::unordered_map<std::string, std::unique_ptr<ElfSymbols>> objects_;
  std::once_flag program_once_;
  std::string program_name_;
};

Symbolizer& TheSymbolizer() {
  static Symbolizer* symbolizer = new Symbolizer();
  return *symbolizer;
}

}  // namespace

[[gnu::noinline]] std::string CaptureStacktrace(int skip) {
  Walk walk;
  // The walk starts at this function: skip it too.
  walk.skip = skip + 1;
  _Unwind_Backtrace(OnUnwindFrame, &walk);

  std::string out;
  Symbolizer& symbolizer = TheSymbolizer();
  bool cut = walk.count > kMaxStackFrames;
  int shown = cut ? kMaxStackFrames : walk.count;
  for (int i = 0; i < shown; ++i) {
    size_t before = out.size();
    if (i > 0) out += '\n';
    symbolizer.AppendEntry(walk.pcs[i], out);
    if (out.size() > kMaxStacktraceBytes - kCutMarker.size()) {
      out.resize(before);
      cut = true;
      break;
    }
  }
  if (cut) out += out.empty() ? kCutMarker.substr(1) : kCutMarker;
  return out;
}

}  // namespace tarnwell::log::internal
