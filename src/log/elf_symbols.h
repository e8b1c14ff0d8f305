// ElfSymbols: the function symbols of one ELF object, for naming the code
// addresses of a stack trace (internal to the log module).
//
// Names come from the object's symbol table (.symtab, which an unstripped
// program keeps outside its loaded segments), or from its dynamic symbol table
// (.dynsym) when the object is stripped, as the system's shared libraries are.
// Neither needs the debug information. Building the index reads the symbol
// table once and keeps 16 bytes a function (for the gateway, about 8,000
// functions: 130 KB); a name is read from the object when it is looked up.
// Objects are read with pread, not mapped: a mapping of a large program would
// show its page-cache pages (megabytes of them) in the process's resident size.
//
// The object is parsed defensively: a truncated or inconsistent one yields
// fewer symbols or none, never a read outside it.
//
// Thread-safety: immutable once built; Lookup is safe from many threads.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwell::log::internal {

class ElfSymbols {
 public:
  // Bytes of an object, read at an offset.
  class Source {
   public:
    virtual ~Source() = default;
    virtual uint64_t Size() const = 0;
    // Fills out[0, n) from `offset`; false when the bytes are not all there.
    virtual bool Read(uint64_t offset, size_t n, char* out) const = 0;
  };

  // Indexes the function symbols of a 64-bit ELF image of this machine's
  // byte order held in memory; `image` must outlive the object. An image
  // that is not such an object yields an empty index.
  static ElfSymbols Parse(std::string_view image);

  // Opens the file at `path` (kept open, close-on-exec, so that a later
  // lookup reads the very file indexed even if the path is replaced) and
  // indexes it. nullptr when the file cannot be opened; a file that is not
  // an ELF object, or has no function symbols, gives an empty index and is
  // not kept open.
  static std::unique_ptr<ElfSymbols> Load(const std::string& path);

  ElfSymbols(ElfSymbols&&) noexcept = default;
  ElfSymbols& operator=(ElfSymbols&&) noexcept = default;

  // The (mangled) name of the function whose code holds `address`, an
  // address as the object's own headers number them (for a position-
  // independent object: the run-time address less its load base). Empty
  // when no function symbol covers it or its name cannot be read.
  std::string Lookup(uint64_t address) const;

  size_t size() const { return symbols_.size(); }

  // Longer names are not read (no C++ name that a trace shows comes near).
  static constexpr size_t kMaxNameBytes = 16 * 1024;

 private:
  // 16 bytes a symbol: a large program has thousands.
  struct Symbol {
    uint64_t start = 0;
    uint32_t size = 0;  // a size past 4 GiB is cut to 4 GiB - 1
    uint32_t name = 0;  // offset in the string table
  };

  ElfSymbols() = default;
  static ElfSymbols Index(std::unique_ptr<Source> source);

  std::vector<Symbol> symbols_;  // sorted by start, one per start address
  std::unique_ptr<Source> source_;
  uint64_t strings_offset_ = 0;  // the symbol table's string table, in source_
  uint64_t strings_size_ = 0;
};

}  // namespace tarnwell::log::internal
