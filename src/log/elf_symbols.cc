#include "log/elf_symbols.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>

namespace tarnwell::log::internal {
namespace {

// Reads a T at `offset` of the image; nullopt when it does not fit. Copies,
// so that a header at an unaligned offset of a damaged image is no fault.
template <class T>
std::optional<T> ReadAt(std::string_view image, uint64_t offset) {
  if (offset > image.size() || image.size() - offset < sizeof(T)) return std::nullopt;
  T value;
  std::memcpy(&value, image.data() + offset, sizeof(T));
  return value;
}

// The bytes of a section, or nullopt when they lie outside the image.
std::optional<std::string_view> SectionBytes(std::string_view image, const Elf64_Shdr& section) {
  if (section.sh_type == SHT_NOBITS) return std::nullopt;
  if (section.sh_offset > image.size() || image.size() - section.sh_offset < section.sh_size) {
    return std::nullopt;
  }
  return image.substr(section.sh_offset, section.sh_size);
}

bool IsNativeElf64(const Elf64_Ehdr& header) {
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0) return false;
  if (header.e_ident[EI_CLASS] != ELFCLASS64) return false;
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  return header.e_ident[EI_DATA] == ELFDATA2LSB;
#else
  return header.e_ident[EI_DATA] == ELFDATA2MSB;
#endif
}

}  // namespace

ElfSymbols::ElfSymbols(ElfSymbols&& other) noexcept { *this = std::move(other); }

ElfSymbols& ElfSymbols::operator=(ElfSymbols&& other) noexcept {
  if (this == &other) return *this;
  if (mapping_ != nullptr) ::munmap(mapping_, mapping_size_);
  symbols_ = std::move(other.symbols_);
  strings_ = other.strings_;
  mapping_ = std::exchange(other.mapping_, nullptr);
  mapping_size_ = std::exchange(other.mapping_size_, 0);
  other.symbols_.clear();
  other.strings_ = {};
  return *this;
}

ElfSymbols::~ElfSymbols() {
  if (mapping_ != nullptr) ::munmap(mapping_, mapping_size_);
}

ElfSymbols ElfSymbols::Parse(std::string_view image) {
  ElfSymbols out;
  std::optional<Elf64_Ehdr> header = ReadAt<Elf64_Ehdr>(image, 0);
  if (!header || !IsNativeElf64(*header)) return out;
  if (header->e_shoff == 0 || header->e_shentsize != sizeof(Elf64_Shdr)) return out;

  // More sections than the header's field holds: the count is in the first
  // section header's size.
  uint64_t count = header->e_shnum;
  if (count == 0) {
    std::optional<Elf64_Shdr> first = ReadAt<Elf64_Shdr>(image, header->e_shoff);
    if (!first) return out;
    count = first->sh_size;
  }
  if (header->e_shoff > image.size() || (image.size() - header->e_shoff) / sizeof(Elf64_Shdr) < count) {
    return out;
  }
  auto section_at = [&](uint64_t index) {
    return ReadAt<Elf64_Shdr>(image, header->e_shoff + index * sizeof(Elf64_Shdr));
  };

  // The full symbol table when the object keeps one; the dynamic one
  // (exported functions only) otherwise.
  std::optional<Elf64_Shdr> table;
  for (uint32_t wanted : {SHT_SYMTAB, SHT_DYNSYM}) {
    for (uint64_t i = 0; i < count && !table; ++i) {
      std::optional<Elf64_Shdr> s = section_at(i);
      if (s && s->sh_type == wanted) table = s;
    }
    if (table) break;
  }
  if (!table || table->sh_entsize != sizeof(Elf64_Sym) || table->sh_link >= count) return out;
  std::optional<Elf64_Shdr> strings_header = section_at(table->sh_link);
  if (!strings_header || strings_header->sh_type != SHT_STRTAB) return out;
  std::optional<std::string_view> entries = SectionBytes(image, *table);
  std::optional<std::string_view> strings = SectionBytes(image, *strings_header);
  if (!entries || !strings || strings->size() > std::numeric_limits<uint32_t>::max()) return out;

  size_t n = entries->size() / sizeof(Elf64_Sym);
  out.symbols_.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    Elf64_Sym sym;
    std::memcpy(&sym, entries->data() + i * sizeof(Elf64_Sym), sizeof(sym));
    unsigned type = ELF64_ST_TYPE(sym.st_info);
    if (type != STT_FUNC && type != STT_GNU_IFUNC) continue;
    if (sym.st_shndx == SHN_UNDEF || sym.st_value == 0 || sym.st_name == 0) continue;
    if (sym.st_name >= strings->size()) continue;
    uint32_t size = static_cast<uint32_t>(std::min<uint64_t>(sym.st_size, std::numeric_limits<uint32_t>::max()));
    out.symbols_.push_back(Symbol{sym.st_value, size, sym.st_name});
  }
  // One symbol per address: aliases (a constructor's complete and base
  // variants, a function and its versioned name) share their code; the
  // larger size is kept so that the whole body is covered.
  std::sort(out.symbols_.begin(), out.symbols_.end(), [](const Symbol& a, const Symbol& b) {
    return a.start != b.start ? a.start < b.start : a.size > b.size;
  });
  out.symbols_.erase(std::unique(out.symbols_.begin(), out.symbols_.end(),
                                 [](const Symbol& a, const Symbol& b) { return a.start == b.start; }),
                     out.symbols_.end());
  out.symbols_.shrink_to_fit();
  out.strings_ = *strings;
  return out;
}

std::unique_ptr<ElfSymbols> ElfSymbols::Load(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) {
    ::close(fd);
    return nullptr;
  }
  size_t size = static_cast<size_t>(st.st_size);
  // Only the pages read become resident: the section headers, the symbol
  // table while the index is built, and later the names looked up.
  void* mapping = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  if (mapping == MAP_FAILED) return nullptr;
  auto out = std::unique_ptr<ElfSymbols>(
      new ElfSymbols(Parse(std::string_view(static_cast<const char*>(mapping), size))));
  if (out->symbols_.empty()) {
    ::munmap(mapping, size);  // nothing to name: keep no mapping for it
  } else {
    out->mapping_ = mapping;
    out->mapping_size_ = size;
  }
  return out;
}

std::string_view ElfSymbols::Lookup(uint64_t address) const {
  auto it = std::upper_bound(symbols_.begin(), symbols_.end(), address,
                             [](uint64_t a, const Symbol& s) { return a < s.start; });
  if (it == symbols_.begin()) return {};
  const Symbol& s = *std::prev(it);
  uint64_t offset = address - s.start;
  // A symbol without a size (hand-written assembly) names its first byte only.
  if (s.size == 0 ? offset != 0 : offset >= s.size) return {};
  std::string_view rest = strings_.substr(s.name);
  size_t end = rest.find('\0');
  if (end == std::string_view::npos) return {};  // unterminated: a damaged table
  return rest.substr(0, end);
}

}  // namespace tarnwell::log::internal
