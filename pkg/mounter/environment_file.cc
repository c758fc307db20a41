#include "pkg/mounter/environment_file.h"

#include <cstring>

namespace mounter {

std::string formatEnvironmentFile(const std::vector<std::pair<std::string, std::string>>& vars) {
  std::string out;
  for (const auto& [name, value] : vars) {
    out.append(name);
    out.append("=\"");
    for (char c : value) {
      // Inside double quotes systemd takes every byte literally but these
      // four, which it unescapes after a backslash.
      if (c != '\0' && std::strchr("\"\\`$", c) != nullptr) out.push_back('\\');
      out.push_back(c);
    }
    out.append("\"\n");
  }
  return out;
}

}  // namespace mounter
