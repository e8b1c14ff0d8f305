#include "log/elf_symbols.h"

#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>

namespace tarnwell::log::internal {
namespace {

class MemorySource : public ElfSymbols::Source {
 public:
  explicit MemorySource(std::string_view image) : image_(image) {}
  uint64_t Size() const override { return image_.size(); }
  bool Read(uint64_t offset, size_t n, char* out) const override {
    if (offset > image_.size() || image_.size() - offset < n) return false;
    std::memcpy(out, image_.data() + offset, n);
    return true;
  }

 private:
  std::string_view image_;
};

class FileSource : public ElfSymbols::Source {
 public:
  FileSource(int fd, uint64_t size) : fd_(fd), size_(size) {}
  ~FileSource() override { ::close(fd_); }
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;

  uint64_t Size() const override { return size_; }
  bool Read(uint64_t offset, size_t n, char* out) const override {
    if (offset > size_ || size_ - offset < n) return false;
    while (n > 0) {
      ssize_t got = ::pread(fd_, out, n, static_cast<off_t>(offset));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      out += got;
      offset += static_cast<uint64_t>(got);
      n -= static_cast<size_t>(got);
    }
    return true;
  }

 private:
  int fd_;
  uint64_t size_;
};

// Reads a T at `offset`; nullopt when it does not fit. Copies, so that a
// header at an unaligned offset of a damaged image is no fault.
template <class T>
std::optional<T> ReadAt(const ElfSymbols::Source& source, uint64_t offset) {
  T value;
  if (!source.Read(offset, sizeof(T), reinterpret_cast<char*>(&value))) return std::nullopt;
  return value;
}

bool InBounds(const ElfSymbols::Source& source, const Elf64_Shdr& section) {
  return section.sh_type != SHT_NOBITS && section.sh_offset <= source.Size() &&
         source.Size() - section.sh_offset >= section.sh_size;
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

ElfSymbols ElfSymbols::Parse(std::string_view image) { return Index(std::make_unique<MemorySource>(image)); }

std::unique_ptr<ElfSymbols> ElfSymbols::Load(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return nullptr;
  }
  auto source = std::make_unique<FileSource>(fd, static_cast<uint64_t>(st.st_size));
  auto out = std::unique_ptr<ElfSymbols>(new ElfSymbols(Index(std::move(source))));
  if (out->symbols_.empty()) out->source_.reset();  // nothing to name: close the file
  return out;
}

ElfSymbols ElfSymbols::Index(std::unique_ptr<Source> source) {
  ElfSymbols out;
  const Source& src = *source;
  std::optional<Elf64_Ehdr> header = ReadAt<Elf64_Ehdr>(src, 0);
  if (!header || !IsNativeElf64(*header)) return out;
  if (header->e_shoff == 0 || header->e_shentsize != sizeof(Elf64_Shdr)) return out;

  // More sections than the header's field holds: the count is in the first
  // section header's size.
  uint64_t count = header->e_shnum;
  if (count == 0) {
    std::optional<Elf64_Shdr> first = ReadAt<Elf64_Shdr>(src, header->e_shoff);
    if (!first) return out;
    count = first->sh_size;
  }
  if (header->e_shoff > src.Size() || (src.Size() - header->e_shoff) / sizeof(Elf64_Shdr) < count) return out;
  auto section_at = [&](uint64_t index) {
    return ReadAt<Elf64_Shdr>(src, header->e_shoff + index * sizeof(Elf64_Shdr));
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
  std::optional<Elf64_Shdr> strings = section_at(table->sh_link);
  if (!strings || strings->sh_type != SHT_STRTAB) return out;
  if (!InBounds(src, *table) || !InBounds(src, *strings)) return out;
  if (strings->sh_size > std::numeric_limits<uint32_t>::max()) return out;

  // The table is read a block at a time: only the index stays in memory.
  constexpr size_t kBlock = 1024;
  std::vector<Elf64_Sym> block(kBlock);
  uint64_t n = table->sh_size / sizeof(Elf64_Sym);
  for (uint64_t first = 0; first < n; first += kBlock) {
    size_t in_block = static_cast<size_t>(std::min<uint64_t>(kBlock, n - first));
    if (!src.Read(table->sh_offset + first * sizeof(Elf64_Sym), in_block * sizeof(Elf64_Sym),
                  reinterpret_cast<char*>(block.data()))) {
      return ElfSymbols();
    }
    for (size_t i = 0; i < in_block; ++i) {
      const Elf64_Sym& sym = block[i];
      unsigned type = ELF64_ST_TYPE(sym.st_info);
      if (type != STT_FUNC && type != STT_GNU_IFUNC) continue;
      if (sym.st_shndx == SHN_UNDEF || sym.st_value == 0 || sym.st_name == 0) continue;
      if (sym.st_name >= strings->sh_size) continue;
      uint32_t size = static_cast<uint32_t>(std::min<uint64_t>(sym.st_size, std::numeric_limits<uint32_t>::max()));
      out.symbols_.push_back(Symbol{sym.st_value, size, sym.st_name});
    }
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
  out.strings_offset_ = strings->sh_offset;
  out.strings_size_ = strings->sh_size;
  out.source_ = std::move(source);
  return out;
}

std::string ElfSymbols::Lookup(uint64_t address) const {
  auto it = std::upper_bound(symbols_.begin(), symbols_.end(), address,
                             [](uint64_t a, const Symbol& s) { return a < s.start; });
  if (it == symbols_.begin() || source_ == nullptr) return "";
  const Symbol& s = *std::prev(it);
  uint64_t offset = address - s.start;
  // A symbol without a size (hand-written assembly) names its first byte only.
  if (s.size == 0 ? offset != 0 : offset >= s.size) return "";

  // The name ends at its terminator, which must lie inside the string table:
  // read a little at a time, as most names are short.
  uint64_t room = std::min<uint64_t>(strings_size_ - s.name, kMaxNameBytes);
  std::string name;
  char chunk[256];
  while (name.size() < room) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(sizeof(chunk), room - name.size()));
    if (!source_->Read(strings_offset_ + s.name + name.size(), n, chunk)) return "";
    const char* end = static_cast<const char*>(std::memchr(chunk, '\0', n));
    if (end != nullptr) return name.append(chunk, static_cast<size_t>(end - chunk));
    name.append(chunk, n);
  }
  return "";  // unterminated or too long
}

}  // namespace tarnwell::log::internal
