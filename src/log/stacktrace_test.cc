/*
 * Tests the text of captured stack traces and the reading of ELF symbol tables. The trace tests
 * capture from functions that are kept out of line, split the text into function and location
 * pairs, and check names, offsets and size limits. The symbol tests lay out a small image in
 * memory, damage a fresh copy for each case, and compare the parsed count and lookups with the
 * expected ones. They rely on Linux: /proc/self/exe gives the program's own file, and addr2line
 * must be on the PATH.
 */
#include "log/stacktrace.h"

#include <elf.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "log/elf_symbols.h"

namespace tarnwell::log::internal {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;

// One frame as text: `function` is what stands before the "\n\t", `where` is the rest of the
// second line, such as "prog+0x1a2b".
struct TraceEntry {
  std::string function;
  std::string where;
};

// Splits a trace into its entries; an entry without its "\n\t" line fails.
std::vector<TraceEntry> SplitTrace(const std::string& trace) {
  std::vector<TraceEntry> out;
  size_t pos = 0;
  // Takes two lines per round: "f()\n\tlib+0x10\ng()\n\tlib+0x20" gives {"f()", "lib+0x10"} and
  // then {"g()", "lib+0x20"}.
  while (pos < trace.size()) {
    size_t nl = trace.find("\n\t", pos);
    EXPECT_NE(nl, std::string::npos) << "entry without a location at " << pos << " in:\n" << trace;
    // EXPECT_NE only records the failure, so the loop has to end here: with npos, nl + 2 would
    // wrap round to 1 and the search would start over near the beginning.
    if (nl == std::string::npos) break;
    size_t end = trace.find('\n', nl + 2);
    // The last entry may lack a closing newline. It then runs to the end of the text, and pos
    // becomes size + 1, which ends the loop.
    if (end == std::string::npos) end = trace.size();
    out.push_back({trace.substr(pos, nl - pos), trace.substr(nl + 2, end - nl - 2)});
    pos = end + 1;
  }
  return out;
}

// readlink writes no terminator, so the string is built from the returned length. A failure gives
// an empty string, which the caller has to check for.
std::string ProgramPath() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// Returns standard output only and drops the exit status. A command that cannot be started gives
// an empty string; a caller that wants error text as well adds 2>&1.
std::string RunCommand(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[512];
  size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// Stored by StacktraceTestLeaf as it runs, so it is 0 until the first call; the test must read it
// after the capture.
int stacktrace_leaf_line = 0;

// Kept out of line so that it has a frame of its own, which the test expects as entry 0.
[[gnu::noinline]] std::string StacktraceTestLeaf() {
  // The call and __LINE__ must stay on one source line, or the recorded number would not be the
  // line that addr2line reports for the call.
  std::string trace = CaptureStacktrace(0); stacktrace_leaf_line = __LINE__;
  asm volatile("" ::: "memory");  // no tail call: this frame stays on the stack
  return trace;
}

TEST(StacktraceTest, EntriesNameTheFunctionAndAnOffsetAddr2lineResolves) {
  std::string trace = StacktraceTestLeaf();
  std::vector<TraceEntry> entries = SplitTrace(trace);
  // Innermost frame first: the leaf, this test's body, and at least one frame of the code that
  // runs the test.
  ASSERT_GE(entries.size(), 3u) << trace;
  EXPECT_THAT(entries[0].function, HasSubstr("StacktraceTestLeaf()"));
  EXPECT_THAT(entries[1].function, HasSubstr("EntriesNameTheFunctionAndAnOffsetAddr2lineResolves"));
  EXPECT_THAT(trace, Not(EndsWith("(more frames)")));
  for (const TraceEntry& e : entries) {
    // Two forms pass: a name without spaces plus a hexadecimal offset, such as "prog+0x1a2b", or a
    // bare address such as "0x1a2b".
    EXPECT_THAT(e.where, MatchesRegex("[^ ]+\\+0x[0-9a-f]+|0x[0-9a-f]+")) << e.function;
  }

  // The offset is the one the program file numbers its code with: the
  // binutils tools find the source line of the capturing call from it.
  std::string program = ProgramPath();
  ASSERT_FALSE(program.empty());
  std::string module = program.substr(program.rfind('/') + 1);
  ASSERT_THAT(entries[0].where, StartsWith(module + "+0x"));
  // Skips the name and the "+": "prog+0x1a2b" leaves "0x1a2b", the form addr2line takes.
  std::string offset = entries[0].where.substr(module.size() + 1);
  std::string resolved = RunCommand("addr2line -e '" + program + "' " + offset + " 2>&1");
  // Holds only if the program was built with line information; without it addr2line cannot name
  // the source line.
  EXPECT_THAT(resolved, HasSubstr("stacktrace_test.cc:" + std::to_string(stacktrace_leaf_line))) << resolved;
  // Frames in the system's stripped shared libraries still name the library.
  EXPECT_THAT(trace, HasSubstr("libc.so.6+0x"));
}

// A frame with a name far longer than the cap: the demangled name spells out
// every argument of the template.
using LongA = std::map<std::string, std::vector<std::map<std::string, std::vector<std::string>>>>;
using LongB = std::map<std::vector<std::string>, std::function<std::vector<std::string>(const LongA&)>>;

// Puts depth + 1 frames of itself on the stack before capturing: depth 2 runs the calls for 2, 1
// and 0. `Ts` has no effect on the work and only changes the length of the demangled name.
template <class... Ts>
[[gnu::noinline]] std::string StacktraceTestRecurse(int depth) {
  std::string trace = depth > 0 ? StacktraceTestRecurse<Ts...>(depth - 1) : CaptureStacktrace(0);
  asm volatile("" ::: "memory");
  return trace;
}

TEST(StacktraceTest, TracesAreBounded) {
  struct Case {
    std::string name;
    std::function<std::string()> capture;
    // Whether the trace must end in the "(more frames)" marker.
    bool cut;
    size_t want_entries;  // 0: at least 3, and fewer than the frame cap
  };
  const Case cases[] = {
      {"shallow", [] { return StacktraceTestRecurse<int>(2); }, false, 0},
      // 100 short frames: cut at the frame cap.
      {"deep", [] { return StacktraceTestRecurse<int>(100); }, true, kMaxStackFrames},
      // Long names: cut by the byte cap before the frame cap.
      {"long names", [] { return StacktraceTestRecurse<LongA, LongB, LongA, LongB>(40); }, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string trace = c.capture();
    // Measured before the marker is taken off, so the byte cap has to leave room for it.
    EXPECT_LE(trace.size(), kMaxStacktraceBytes);
    std::vector<TraceEntry> entries = SplitTrace(trace);
    ASSERT_FALSE(entries.empty());
    if (c.cut) {
      EXPECT_THAT(trace, EndsWith("\n...\n\t(more frames)"));
      // The marker splits into the entry {"...", "(more frames)"}, which is no frame. It must go
      // before the entries are counted, or the deep case would be one over the frame cap.
      entries.pop_back();
    } else {
      EXPECT_THAT(trace, Not(HasSubstr("(more frames)")));
    }
    if (c.want_entries != 0) {
      EXPECT_EQ(entries.size(), c.want_entries);
    } else {
      EXPECT_GE(entries.size(), 3u);
      // Staying below the frame cap shows that the long-name trace was cut by its bytes and not by
      // its number of frames.
      EXPECT_LT(entries.size(), static_cast<size_t>(kMaxStackFrames));
    }
    EXPECT_THAT(entries[0].function, HasSubstr("StacktraceTestRecurse<"));
    for (const TraceEntry& e : entries) {
      EXPECT_LE(e.function.size(), kMaxFunctionNameBytes);
      // A name exactly as long as the cap is taken to be a shortened one, so it must end in dots.
      if (e.function.size() == kMaxFunctionNameBytes) {
        EXPECT_THAT(e.function, EndsWith("..."));
      }
    }
  }
  // The same call site gives the same text whether its entries were just
  // named or come from the cache.
  std::string again[2];
  // Both captures come from a single call expression. Written as two statements, they would differ
  // in the offset of this test's own frame.
  for (std::string& t : again) t = StacktraceTestRecurse<char>(2);
  EXPECT_EQ(again[0], again[1]);
}

// A small ELF image: a symbol table of functions and one data object, its
// string table, and the section-name table, laid out by hand so that each
// case can damage one field.
class ElfImage {
 public:
  ElfImage() {
    // The length must be passed, because the text starts with a NUL and would otherwise end there.
    // The names start at 1, 7, 12 and 17, the offsets given to AddSymbol below, so a changed name
    // shifts the ones after it.
    strings_ = std::string("\0alpha\0beta\0data\0gamma\0", 23);
    AddSymbol(1, STT_FUNC, 0x1000, 0x10);   // alpha
    AddSymbol(7, STT_FUNC, 0x1010, 0);      // beta: no size
    AddSymbol(12, STT_OBJECT, 0x2000, 8);   // data
    AddSymbol(17, STT_FUNC, 0x3000, 0x20);  // gamma
  }

  // Offsets of the parts, once Build has laid them out.
  static constexpr size_t kSymbolsAt = sizeof(Elf64_Ehdr);
  size_t StringsAt() const { return kSymbolsAt + symbols_.size() * sizeof(Elf64_Sym); }
  // Rounded up to a multiple of 8, the alignment Elf64_Shdr needs, since Section hands out
  // references into the image. With five symbols the strings start at 64 + 5 * 24 = 184 and end at
  // 207, so the sections start at 208.
  size_t SectionsAt() const { return (StringsAt() + strings_.size() + 7) / 8 * 8; }

  // Writes header, symbols, strings and section headers in that order. Each call returns a new
  // string, so damage to one image does not reach the next.
  std::string Build() const {
    std::string out(SectionsAt() + 3 * sizeof(Elf64_Shdr), '\0');
    Elf64_Ehdr h{};
    std::memcpy(h.e_ident, ELFMAG, SELFMAG);
    h.e_ident[EI_CLASS] = ELFCLASS64;
    h.e_ident[EI_DATA] = ELFDATA2LSB;
    h.e_ident[EI_VERSION] = EV_CURRENT;
    h.e_type = ET_DYN;
    h.e_machine = EM_X86_64;
    h.e_version = EV_CURRENT;
    h.e_ehsize = sizeof(Elf64_Ehdr);
    h.e_shoff = SectionsAt();
    h.e_shentsize = sizeof(Elf64_Shdr);
    h.e_shnum = 3;
    std::memcpy(out.data(), &h, sizeof(h));
    std::memcpy(out.data() + kSymbolsAt, symbols_.data(), symbols_.size() * sizeof(Elf64_Sym));
    std::memcpy(out.data() + StringsAt(), strings_.data(), strings_.size());
    Elf64_Shdr sections[3]{};
    sections[1].sh_type = SHT_SYMTAB;
    sections[1].sh_offset = kSymbolsAt;
    sections[1].sh_size = symbols_.size() * sizeof(Elf64_Sym);
    sections[1].sh_entsize = sizeof(Elf64_Sym);
    // The index of the section that holds the symbol names. Section 0 stays zeroed, as ELF
    // reserves it for the null section.
    sections[1].sh_link = 2;
    sections[2].sh_type = SHT_STRTAB;
    sections[2].sh_offset = StringsAt();
    sections[2].sh_size = strings_.size();
    std::memcpy(out.data() + SectionsAt(), sections, sizeof(sections));
    return out;
  }

  // The header, a section header or a symbol of a built image, to change.
  static Elf64_Ehdr& Header(std::string& image) { return *reinterpret_cast<Elf64_Ehdr*>(image.data()); }
  // Follows the image's current e_shoff, so it may be used only while that field still points at
  // the table.
  static Elf64_Shdr& Section(std::string& image, int i) {
    return reinterpret_cast<Elf64_Shdr*>(image.data() + Header(image).e_shoff)[i];
  }
  // Indexes count the null symbol: 1 is alpha, 2 beta, 3 data and 4 gamma. The position is fixed
  // and does not follow the section's sh_offset.
  static Elf64_Sym& Symbol(std::string& image, int i) {
    return reinterpret_cast<Elf64_Sym*>(image.data() + kSymbolsAt)[i];
  }

 private:
  void AddSymbol(uint32_t name, unsigned type, uint64_t value, uint64_t size) {
    Elf64_Sym s{};
    s.st_name = name;
    s.st_info = ELF64_ST_INFO(STB_GLOBAL, type);
    // Must not be 0: SHN_UNDEF would make the symbol an undefined one, which a case below uses to
    // drop gamma.
    s.st_shndx = 1;
    s.st_value = value;
    s.st_size = size;
    symbols_.push_back(s);
  }

  std::vector<Elf64_Sym> symbols_{Elf64_Sym{}};  // entry 0 is the null symbol
  std::string strings_;
};

TEST(ElfSymbolsTest, LooksUpFunctionsOfAnImage) {
  std::string image = ElfImage().Build();
  ElfSymbols symbols = ElfSymbols::Parse(image);
  // Three of the four named symbols: data is an object, not a function, and is left out.
  EXPECT_EQ(symbols.size(), 3u);
  // Probes the edges of each range. alpha covers 0x1000 to 0x100f and gamma 0x3000 to 0x301f; beta
  // has size 0 and answers for 0x1010 alone, not for 0x1011.
  const std::pair<uint64_t, std::string_view> lookups[] = {
      {0x0fff, ""},      {0x1000, "alpha"}, {0x100f, "alpha"}, {0x1010, "beta"},  {0x1011, ""},
      {0x2000, ""},      {0x2fff, ""},      {0x3000, "gamma"}, {0x301f, "gamma"}, {0x3020, ""},
      {UINT64_MAX, ""},  {0, ""},
  };
  for (const auto& [address, want] : lookups) {
    EXPECT_EQ(symbols.Lookup(address), want) << std::hex << address;
  }
}

TEST(ElfSymbolsTest, DamagedImagesYieldFewerSymbolsNeverAFault) {
  struct Case {
    std::string name;
    std::function<void(std::string&)> damage;
    // A symbol can count without a readable name: the unterminated gamma keeps the count at 3 but
    // looks up as "", while a name offset past the strings drops the symbol to 2.
    size_t want_symbols;
    std::string_view want_at_0x3000;  // gamma's address
  };
  const ElfImage layout;
  // Several offsets make a plain sum wrap past 2^64. Symbols at UINT64_MAX - 8 with 120 bytes
  // would seem to end at 111, inside the image, so a bounds check that only adds the two would
  // pass them.
  const Case cases[] = {
      {"intact", [](std::string&) {}, 3, "gamma"},
      {"stripped: dynamic table only",
       [](std::string& im) { ElfImage::Section(im, 1).sh_type = SHT_DYNSYM; }, 3, "gamma"},
      {"empty", [](std::string& im) { im.clear(); }, 0, ""},
      {"cut inside the header", [](std::string& im) { im.resize(10); }, 0, ""},
      {"cut inside the section table", [](std::string& im) { im.resize(im.size() - 8); }, 0, ""},
      {"not ELF", [](std::string& im) { im[1] = 'X'; }, 0, ""},
      {"32-bit", [](std::string& im) { im[EI_CLASS] = ELFCLASS32; }, 0, ""},
      {"other byte order", [](std::string& im) { im[EI_DATA] = ELFDATA2MSB; }, 0, ""},
      {"section table past the end", [](std::string& im) { ElfImage::Header(im).e_shoff = 1u << 30; }, 0, ""},
      {"section table at the last byte",
       [](std::string& im) { ElfImage::Header(im).e_shoff = im.size() - 1; }, 0, ""},
      {"too many sections", [](std::string& im) { ElfImage::Header(im).e_shnum = 60000; }, 0, ""},
      {"section count in the null section, too large",
       [](std::string& im) {
         // With e_shnum 0, ELF keeps the count here. This one times 64 wraps to 2^64 - 64, and
         // adding the table's offset 208 wraps again to 144, inside the 400-byte image, so the
         // product cannot be used for the bounds check.
         ElfImage::Section(im, 0).sh_size = UINT64_MAX / 2;
         ElfImage::Header(im).e_shnum = 0;
       },
       0, ""},
      {"section count in the null section",
       [](std::string& im) {
         // The true count, stored in the alternative place, so all symbols are still found.
         ElfImage::Section(im, 0).sh_size = 3;
         ElfImage::Header(im).e_shnum = 0;
       },
       3, "gamma"},
      {"odd section entry size", [](std::string& im) { ElfImage::Header(im).e_shentsize = 40; }, 0, ""},
      {"symbols past the end", [](std::string& im) { ElfImage::Section(im, 1).sh_offset = UINT64_MAX - 8; }, 0, ""},
      {"symbol table longer than the image",
       [](std::string& im) { ElfImage::Section(im, 1).sh_size = UINT64_MAX; }, 0, ""},
      {"odd symbol size", [](std::string& im) { ElfImage::Section(im, 1).sh_entsize = 16; }, 0, ""},
      {"string table index out of range", [](std::string& im) { ElfImage::Section(im, 1).sh_link = 9; }, 0, ""},
      {"string table is no string table", [](std::string& im) { ElfImage::Section(im, 1).sh_link = 1; }, 0, ""},
      {"string table past the end",
       [](std::string& im) { ElfImage::Section(im, 2).sh_offset = UINT64_MAX; }, 0, ""},
      // Names that run past their table are not read: gamma's now ends
      // where the table does, without its terminator.
      {"last name unterminated", [](std::string& im) { ElfImage::Section(im, 2).sh_size -= 1; }, 3, ""},
      {"name offset past the strings",
       [](std::string& im) { ElfImage::Symbol(im, 4).st_name = 1000; }, 2, ""},
      {"undefined function", [](std::string& im) { ElfImage::Symbol(im, 4).st_shndx = SHN_UNDEF; }, 2, ""},
      {"alias at the same address keeps the larger size",
       [](std::string& im) {
         // Turns data into a one-byte function at gamma's address. The two count as one, so the
         // total stays 3, and 0x301f still finds gamma because its 0x20 bytes win over 1.
         ElfImage::Symbol(im, 3).st_info = ELF64_ST_INFO(STB_GLOBAL, STT_FUNC);
         ElfImage::Symbol(im, 3).st_value = 0x3000;
         ElfImage::Symbol(im, 3).st_size = 1;
       },
       3, "gamma"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string image = layout.Build();
    c.damage(image);
    ElfSymbols symbols = ElfSymbols::Parse(image);
    EXPECT_EQ(symbols.size(), c.want_symbols);
    EXPECT_EQ(symbols.Lookup(0x3000), c.want_at_0x3000);
    // The last address of gamma's range, so a symbol that kept its name but lost its size fails
    // here.
    EXPECT_EQ(symbols.Lookup(0x301f), c.want_at_0x3000);
  }
}

TEST(ElfSymbolsTest, LoadReadsAProgramFile) {
  std::unique_ptr<ElfSymbols> program = ElfSymbols::Load("/proc/self/exe");
  ASSERT_NE(program, nullptr);
  EXPECT_GT(program->size(), 100u);
  // A missing file gives null, whereas the file with unusable content below gives an object
  // without symbols.
  EXPECT_EQ(ElfSymbols::Load("/nonexistent/tarnwell-test-object"), nullptr);
  // A file that is no ELF object loads with no symbols.
  char path[] = "/tmp/tarnwell-elf-symbols-XXXXXX";
  // mkstemp writes the chosen name over the X's, so `path` has to be a writable array.
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  // Longer than an ELF header, so it is the content and not the length that keeps it from being
  // parsed.
  const std::string text(4096, 'x');
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
  std::unique_ptr<ElfSymbols> not_elf = ElfSymbols::Load(path);
  ::unlink(path);
  ASSERT_NE(not_elf, nullptr);
  EXPECT_EQ(not_elf->size(), 0u);
  EXPECT_EQ(not_elf->Lookup(0x10), "");
}

}  // namespace
}  // namespace tarnwell::log::internal
