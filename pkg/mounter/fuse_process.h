// Finding the process that serves a FUSE mount, and waiting for it to end:
// the process tracking of the real host (SystemHost).
#ifndef MOUNTER_FUSE_PROCESS_H_
#define MOUNTER_FUSE_PROCESS_H_

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "pkg/util/deadline.h"
#include "pkg/util/proc.h"
#include "pkg/util/status.h"

namespace mounter {

// The process that serves the FUSE mount on `path`: the first process, in
// /proc order, whose descriptor of /dev/fuse is the connection of that
// mount (Linux shows the connection in fdinfo). When the kernel does not
// show connections, or `path` holds no FUSE mount (any more), the first
// process that holds /dev/fuse open and one of whose command-line arguments
// equals `path` (a shell that merely names the path is not a server). The
// plugin's own process never matches. *out stays empty when none matches.
// Fails only when the process list cannot be read.
util::Status FindFuseMountProcess(const std::string& path, std::optional<util::Process>* out);

// FindFuseMountProcess with its inputs given: `connection` is the mount's
// (none: match by command line), `proc_root` stands for /proc.
util::Status FindFuseServer(const std::string& path, std::optional<uint64_t> connection,
                            const std::string& proc_root, std::optional<util::Process>* out);

// The connection number of the FUSE mount on `path` (the topmost one), as
// the kernel numbers it in fdinfo; none when `path` holds no FUSE mount.
std::optional<uint64_t> FuseConnectionOf(const std::string& path);

// The raw content of /proc/PID/cmdline: the arguments with NUL bytes
// between them (and usually after the last).
util::Status GetCmdLine(pid_t pid, std::string* out);

// The first pause between process checks; it grows by 1.5 with each check.
inline constexpr std::chrono::milliseconds kFirstProcessDelay{100};
// The longest pause between two process checks.
inline constexpr std::chrono::milliseconds kMaxProcessDelay{1000};
// The checks of an unstage's wait.
inline constexpr int kFuseUnmountChecks = 20;

// The pause after process check number `backoff` (from 0):
// trunc(first_delay × 1.5^backoff), computed in double precision.
std::chrono::milliseconds ProcessCheckDelay(int backoff, std::chrono::milliseconds first_delay);

// Checks whether `process` still runs (readable, non-empty command line;
// signal 0 accepted) for as long as the first `limit` pauses of
// ProcessCheckDelay(n, first_delay) add up to, checking at least every
// kMaxProcessDelay. When a check finds it gone, the process is waited for
// (collecting it when it is our child) and the answer is success; after
// that time, or at `deadline`, the handle is released and the answer is
// "Timeout waiting for PID N to end". Tests pass a short `first_delay`.
util::Status WaitForProcess(util::Process* process, int limit,
                            std::chrono::milliseconds first_delay = kFirstProcessDelay,
                            util::Deadline deadline = util::Deadline::Never());

}  // namespace mounter

#endif  // MOUNTER_FUSE_PROCESS_H_
