/*
 * Builds a sorted list of functions from the symbol tables of an ELF image held in memory, and
 * finds the function that covers a given address. Parse walks the section headers, follows each
 * symbol table's link to its string table and copies the names out, so the result doesn't depend
 * on the image afterwards. Offsets and sizes taken from the image are checked against its length
 * before the bytes they describe are read. Lookup is a binary search that relies on the sort at
 * the end of Parse, so call it after a Parse that succeeded.
 */
#include "pkg/util/elf_symbols.h"

#include <elf.h>

#include <algorithm>
#include <cstring>

namespace util {
namespace {

// A copy of the record of type T at `offset`, when all of it lies in `image`.
template <typename T>
bool ReadAt(std::string_view image, uint64_t offset, T* out) {
  // Testing the offset first keeps the subtraction from wrapping; offset + sizeof(T) could
  // overflow for an offset near 2^64.
  if (offset > image.size() || image.size() - offset < sizeof(T)) return false;
  // Copying avoids a misaligned access, since the image may place a record at any byte.
  std::memcpy(out, image.data() + offset, sizeof(T));
  return true;
}

// The NUL-terminated text at `offset` of the table `table`; false when it
// runs past the table.
bool ReadName(std::string_view table, uint64_t offset, std::string* out) {
  if (offset >= table.size()) return false;
  size_t end = table.find('\0', offset);
  if (end == std::string_view::npos) return false;
  out->assign(table.substr(offset, end - offset));
  return true;
}

Status ReadSection(std::string_view image, const Elf64_Ehdr& header, uint64_t index,
                   Elf64_Shdr* out) {
  // The stride is the image's own e_shentsize: with e_shoff 64 and entries of 64 bytes, index 2
  // lies at 192.
  if (index >= header.e_shnum ||
      !ReadAt(image, header.e_shoff + index * uint64_t{header.e_shentsize}, out)) {
    return Status::Error("ELF section header out of the image");
  }
  return Status::OK();
}

Status SectionBytes(std::string_view image, const Elf64_Shdr& section, std::string_view* out) {
  if (section.sh_offset > image.size() || image.size() - section.sh_offset < section.sh_size) {
    return Status::Error("ELF section out of the image");
  }
  *out = image.substr(section.sh_offset, section.sh_size);
  return Status::OK();
}

}  // namespace

Status ElfSymbols::Parse(std::string_view image, ElfSymbols* out) {
  out->functions_.clear();
  Elf64_Ehdr header;
  if (!ReadAt(image, 0, &header) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0) {
    return Status::Error("not an ELF image");
  }
  if (header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_ident[EI_DATA] != ELFDATA2LSB) {
    return Status::Error("not a 64-bit little-endian ELF image");
  }
  // Entries larger than the struct are accepted; an image without sections may leave the entry
  // size at zero.
  if (header.e_shnum != 0 && header.e_shentsize < sizeof(Elf64_Shdr)) {
    return Status::Error("ELF section headers too small");
  }
  for (uint64_t i = 0; i < header.e_shnum; ++i) {
    Elf64_Shdr symtab;
    Status status = ReadSection(image, header, i, &symtab);
    if (!status.ok()) return status;
    if (symtab.sh_type != SHT_SYMTAB) continue;
    Elf64_Shdr strtab;
    std::string_view symbols, names;
    // For a symbol table, sh_link is the index of the section that holds its names.
    status = ReadSection(image, header, symtab.sh_link, &strtab);
    if (status.ok()) status = SectionBytes(image, symtab, &symbols);
    if (status.ok()) status = SectionBytes(image, strtab, &names);
    if (!status.ok()) return status;
    // A partial record at the end is ignored: 50 bytes hold the 24-byte records at 0 and 24.
    for (uint64_t at = 0; at + sizeof(Elf64_Sym) <= symbols.size(); at += sizeof(Elf64_Sym)) {
      Elf64_Sym symbol;
      ReadAt(symbols, at, &symbol);
      // Undefined symbols have their code elsewhere, and one of size zero can't hold an address.
      if (ELF64_ST_TYPE(symbol.st_info) != STT_FUNC || symbol.st_size == 0 ||
          symbol.st_shndx == SHN_UNDEF) {
        continue;
      }
      Function function{symbol.st_value, symbol.st_size, ""};
      if (!ReadName(names, symbol.st_name, &function.name)) {
        return Status::Error("ELF symbol name out of its table");
      }
      out->functions_.push_back(std::move(function));
    }
  }
  std::sort(out->functions_.begin(), out->functions_.end(),
            [](const Function& a, const Function& b) { return a.start < b.start; });
  return Status::OK();
}

bool ElfSymbols::Lookup(uint64_t address, std::string* name, uint64_t* offset) const {
  // Finds the first function that starts after the address: with starts 0x1000 and 0x2000, address
  // 0x1800 gives the second, and one step back reaches the first.
  auto after = std::upper_bound(functions_.begin(), functions_.end(), address,
                                [](uint64_t a, const Function& f) { return a < f.start; });
  // Functions may nest (aliases, local copies): look back from the last one
  // that starts at or before the address for one that holds it.
  while (after != functions_.begin()) {
    --after;
    // The start is at or before the address here, so the subtraction can't wrap, as start + size
    // might.
    if (address - after->start < after->size) {
      *name = after->name;
      *offset = address - after->start;
      return true;
    }
    // Starts only get lower from here, so the distance can't shrink again; stopping at 16 MiB
    // bounds the walk.
    if (address - after->start > (uint64_t{1} << 24)) break;  // no function is that long
  }
  return false;
}

}  // namespace util
