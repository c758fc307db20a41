// Feeds arbitrary bytes to the ELF symbol reader as an executable image:
// reading and looking up must never crash, whatever the outcome.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/util/elf_symbols.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  util::ElfSymbols symbols;
  if (!util::ElfSymbols::Parse(std::string_view(reinterpret_cast<const char*>(data), size), &symbols).ok()) {
    return 0;
  }
  std::string name;
  uint64_t offset;
  for (uint64_t address : {uint64_t{0}, uint64_t{0x10}, uint64_t{0x401000}, ~uint64_t{0}}) {
    symbols.Lookup(address, &name, &offset);
  }
  return 0;
}
