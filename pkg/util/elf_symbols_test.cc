/*
 * Checks the symbol reader against two kinds of input: the running test executable, where a known
 * function must be found by its address, and small images built by hand. The hand-built ones each
 * break one rule of the format and must fail with the matching message, or have no sections and
 * give an empty list. Image lays out the header, the section headers and an optional tail, so the
 * offsets in the cases follow from the struct sizes.
 */
#include "pkg/util/elf_symbols.h"

#include <elf.h>
#include <link.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

// C linkage keeps the name unmangled, so the test can compare it as written; the attributes keep
// the function emitted as a symbol of its own.
extern "C" __attribute__((noinline, used)) int ElfSymbolsProbe(int x) { return x * 3 + 1; }

namespace util {
namespace {

std::string ReadSelf() {
  std::ifstream in("/proc/self/exe", std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

// The difference between run-time and linked addresses, which is 0 for an executable loaded where
// it was linked. The main program is the first object dl_iterate_phdr reports.
uint64_t LoadBias() {
  uint64_t bias = 0;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* out) {
        *static_cast<uint64_t*>(out) = info->dlpi_addr;
        // A non-zero result stops the iteration, so later shared libraries don't overwrite the
        // bias.
        return 1;
      },
      &bias);
  return bias;
}

TEST(ElfSymbolsTest, NamesAFunctionOfThisExecutable) {
  ElfSymbols symbols;
  ASSERT_TRUE(ElfSymbols::Parse(ReadSelf(), &symbols).ok());
  EXPECT_GT(symbols.size(), 100u);
  // The symbol table holds addresses as linked, so the bias must come off the run-time address
  // before a lookup.
  const uint64_t probe = reinterpret_cast<uintptr_t>(&ElfSymbolsProbe) - LoadBias();
  std::string name;
  uint64_t offset = 0;
  ASSERT_TRUE(symbols.Lookup(probe + 3, &name, &offset));
  EXPECT_EQ(name, "ElfSymbolsProbe");
  EXPECT_EQ(offset, 3u);
  ASSERT_TRUE(symbols.Lookup(probe, &name, &offset));
  EXPECT_EQ(offset, 0u);
  EXPECT_FALSE(symbols.Lookup(0, &name, &offset));
}

// A minimal image: the ELF header, then `sections` section headers.
std::string Image(const std::vector<Elf64_Shdr>& sections, const std::string& tail = "") {
  Elf64_Ehdr header{};
  std::memcpy(header.e_ident, ELFMAG, SELFMAG);
  header.e_ident[EI_CLASS] = ELFCLASS64;
  header.e_ident[EI_DATA] = ELFDATA2LSB;
  // The section headers start right after the ELF header, and the tail begins after the last of
  // them.
  header.e_shoff = sizeof header;
  header.e_shentsize = sizeof(Elf64_Shdr);
  header.e_shnum = static_cast<Elf64_Half>(sections.size());
  std::string image(reinterpret_cast<const char*>(&header), sizeof header);
  for (const Elf64_Shdr& section : sections) {
    image.append(reinterpret_cast<const char*>(&section), sizeof section);
  }
  return image + tail;
}

TEST(ElfSymbolsTest, MalformedImagesFailWithoutReadingPastThem) {
  Elf64_Ehdr header{};
  std::memcpy(header.e_ident, ELFMAG, SELFMAG);
  header.e_ident[EI_CLASS] = ELFCLASS32;
  header.e_ident[EI_DATA] = ELFDATA2LSB;
  // The ELF header alone is enough here, because the class is checked before any section is read.
  const std::string elf32(reinterpret_cast<const char*>(&header), sizeof header);

  Elf64_Shdr symtab{};
  symtab.sh_type = SHT_SYMTAB;
  // Index 1 is the second section of the image, where the cases that need a string table put it.
  symtab.sh_link = 1;
  Elf64_Shdr far = symtab;
  far.sh_offset = 1 << 20;
  far.sh_size = sizeof(Elf64_Sym);
  Elf64_Shdr bad_link = symtab;
  // With a single section in the image, index 9 is past e_shnum.
  bad_link.sh_link = 9;
  // One function symbol whose name lies beyond its (empty) string table.
  const uint64_t symbols_at = sizeof(Elf64_Ehdr) + 2 * sizeof(Elf64_Shdr);
  // The string table below keeps size 0, so name offset 100 is outside it. The symbol must be a
  // defined function of non-zero size, or Parse would skip it before reading the name.
  Elf64_Sym function{};
  function.st_name = 100;
  function.st_info = ELF64_ST_INFO(STB_GLOBAL, STT_FUNC);
  function.st_shndx = 1;
  function.st_value = 0x1000;
  function.st_size = 16;
  Elf64_Shdr with_symbol = symtab;
  // The symbol is the tail of the image, at 64 + 2 * 64 = 192.
  with_symbol.sh_offset = symbols_at;
  with_symbol.sh_size = sizeof function;
  Elf64_Shdr names{};
  names.sh_type = SHT_STRTAB;
  names.sh_offset = symbols_at;

  struct Case {
    const char* label;
    std::string image;
    const char* error;
  } cases[] = {
      {"empty", "", "not an ELF image"},
      {"text", "#!/bin/sh\necho hello\n", "not an ELF image"},
      {"32-bit", elf32, "not a 64-bit little-endian ELF image"},
      {"header cut short", Image({}).substr(0, 20), "not an ELF image"},
      {"section headers cut short", Image({symtab, symtab}).substr(0, sizeof(Elf64_Ehdr) + 10),
       "ELF section header out of the image"},
      {"string table index out of range", Image({bad_link}), "ELF section header out of the image"},
      {"symbols beyond the image", Image({far, names}), "ELF section out of the image"},
      {"name beyond its table",
       Image({with_symbol, names}, std::string(reinterpret_cast<const char*>(&function), sizeof function)),
       "ELF symbol name out of its table"},
  };
  for (const Case& c : cases) {
    ElfSymbols symbols;
    Status status = ElfSymbols::Parse(c.image, &symbols);
    // The exact message shows which check refused the image, not just that one did.
    EXPECT_EQ(status.message(), c.error) << c.label;
  }
}

TEST(ElfSymbolsTest, ImageWithoutSymbolTableHasNoNames) {
  ElfSymbols symbols;
  // With e_shnum 0 the section loop doesn't run, so Parse succeeds with an empty list.
  ASSERT_TRUE(ElfSymbols::Parse(Image({}), &symbols).ok());
  std::string name;
  uint64_t offset;
  EXPECT_FALSE(symbols.Lookup(0x401000, &name, &offset));
}

}  // namespace
}  // namespace util
