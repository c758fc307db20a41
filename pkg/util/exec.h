// Running outside programs (the FUSE tools, mount, umount) as children.
//
// The program is found through the plugin's PATH and started without a
// shell; argument zero is the command name as given. Standard input is the
// null device. The child is started with posix_spawn, so nothing is
// allocated between fork and exec in this multi-threaded process, and the
// plugin's own environment is never changed: extra variables exist only in
// the environment handed to that one child.
//
// A call waits until the child has exited and its standard output has
// reached end of file; RunCommandUntil gives up at a deadline.
//
// Errors (the text of the returned Status):
//   - the program cannot be started: exec: "NAME": <reason>
//   - it exits with a non-zero status N: "exit status N"
//   - it ends through a signal: "signal: <signal name>"
//   - the deadline passed: "killed at its deadline"
#ifndef UTIL_EXEC_H_
#define UTIL_EXEC_H_

#include <string>
#include <vector>

#include "pkg/util/deadline.h"
#include "pkg/util/status.h"

namespace util {

// Runs `command` with `args` (the arguments after argument zero). The
// child's standard output is collected into *output (also on failure);
// its standard error is the plugin's own. `extra_env` holds NAME=value
// entries added to the child's environment; an entry replaces an inherited
// one of the same name.
Status RunCommand(const std::string& command, const std::vector<std::string>& args,
                  const std::vector<std::string>& extra_env, std::string* output);

// RunCommand that gives up once `deadline` has passed: the child and every
// process it started that still runs (a tool detaching meanwhile) are
// killed and collected.
Status RunCommandUntil(const std::string& command, const std::vector<std::string>& args,
                       const std::vector<std::string>& extra_env, Deadline deadline,
                       std::string* output);

// The most of a child's standard error that RunCommandKeepingErrors keeps.
inline constexpr size_t kErrorTailBytes = 2048;

// RunCommandUntil that also keeps the end of what the child writes to its
// standard error: the last kErrorTailBytes written until it exited go to
// *error_tail (also on failure), and all of it still reaches the plugin's
// own standard error, as does what the processes it leaves behind (a tool
// that detached) write there later.
Status RunCommandKeepingErrors(const std::string& command, const std::vector<std::string>& args,
                               const std::vector<std::string>& extra_env, Deadline deadline,
                               std::string* output, std::string* error_tail);

// Like RunCommand without extra environment, but standard output and
// standard error both go into *output, in the order the child wrote them.
Status RunCommandCombined(const std::string& command, const std::vector<std::string>& args,
                          std::string* output);

}  // namespace util

#endif  // UTIL_EXEC_H_
