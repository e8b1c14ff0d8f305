// ElfSymbols: the function symbols of one ELF object, for naming the code
// addresses of a stack trace (internal to the log module).
//
// Names come from the object's symbol table (.symtab, which an unstripped
// program keeps outside its loaded segments), or from its dynamic symbol table
// (.dynsym) when the object is stripped, as the system's shared libraries are.
// Neither needs the debug information: building the index reads only the
// symbol table, and a name is read when it is looked up, so the cost is a
// fraction of a megabyte for a large program instead of the hundreds of
// megabytes that loading its DWARF takes.
//
// The image is parsed defensively: a truncated or inconsistent one yields
// fewer symbols or none, never a read outside the image.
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
  // Indexes the function symbols of a 64-bit ELF image of this machine's
  // byte order. `image` must outlive the object (names point into it). An
  // image that is not such an object yields an empty index.
  static ElfSymbols Parse(std::string_view image);

  // Maps the file at `path` read-only and indexes it; the mapping lives as
  // long as the returned object. nullptr when the file cannot be opened or
  // mapped.
  static std::unique_ptr<ElfSymbols> Load(const std::string& path);

  ElfSymbols(ElfSymbols&&) noexcept;
  ElfSymbols& operator=(ElfSymbols&&) noexcept;
  ElfSymbols(const ElfSymbols&) = delete;
  ElfSymbols& operator=(const ElfSymbols&) = delete;
  ~ElfSymbols();

  // The (mangled) name of the function whose code holds `address`, an
  // address as the object's own headers number them (for a position-
  // independent object: the run-time address less its load base). Empty
  // when no function symbol covers it.
  std::string_view Lookup(uint64_t address) const;

  size_t size() const { return symbols_.size(); }

 private:
  // 16 bytes a symbol: a large program has tens of thousands.
  struct Symbol {
    uint64_t start = 0;
    uint32_t size = 0;  // a size past 4 GiB is cut to 4 GiB - 1
    uint32_t name = 0;  // offset in strings_
  };

  ElfSymbols() = default;

  std::vector<Symbol> symbols_;  // sorted by start, one per start address
  std::string_view strings_;     // the symbol table's string table, in the image
  void* mapping_ = nullptr;      // owned by Load's objects
  size_t mapping_size_ = 0;
};

}  // namespace tarnwell::log::internal
