// Environment files for systemd units: the way to hand a service secrets
// without putting them into a property that every local user can read.
#ifndef MOUNTER_ENVIRONMENT_FILE_H_
#define MOUNTER_ENVIRONMENT_FILE_H_

#include <string>
#include <utility>
#include <vector>

namespace mounter {

// One NAME=value line per variable, the value double-quoted with "\" before
// each of " \ ` $, so that systemd's EnvironmentFile parser reads back
// exactly the bytes given (blanks, "#", quotes and newlines included).
// Names must be valid variable names; values must be valid UTF-8 without
// NUL bytes, as systemd accepts no others.
std::string formatEnvironmentFile(const std::vector<std::pair<std::string, std::string>>& vars);

}  // namespace mounter

#endif  // MOUNTER_ENVIRONMENT_FILE_H_
