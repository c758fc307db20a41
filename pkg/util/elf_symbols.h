// Function names from an executable's own ELF symbol table (.symtab), for
// the stack traces of a fully static executable: such an executable has no
// dynamic symbol table for backtrace_symbols(3) to read. Debug information
// is not needed; the image only must not be stripped of its symbol table.
// Reads 64-bit little-endian images (x86-64), the only kind we build.
#ifndef UTIL_ELF_SYMBOLS_H_
#define UTIL_ELF_SYMBOLS_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/util/status.h"

namespace util {

class ElfSymbols {
 public:
  // Reads the function symbols of the ELF image `image` (the bytes of a
  // file). Fails, with a reason, for anything that is not a well-formed
  // 64-bit little-endian image; an image without .symtab has no symbols.
  static Status Parse(std::string_view image, ElfSymbols* out);

  // The function whose code holds `address` (an address of the image as
  // linked, before any load bias) and how far into it the address lies.
  // The name is the mangled one. False when no function holds it.
  bool Lookup(uint64_t address, std::string* name, uint64_t* offset) const;

  size_t size() const { return functions_.size(); }

 private:
  struct Function {
    uint64_t start;
    uint64_t size;
    std::string name;
  };
  std::vector<Function> functions_;  // sorted by start
};

}  // namespace util

#endif  // UTIL_ELF_SYMBOLS_H_
