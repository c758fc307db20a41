// Stack traces of the running process, for the logger's FATAL lines and
// "log_backtrace_at". Written by hand over glibc's backtrace(3): no packaged
// library both symbolizes and dumps the stacks of other threads. Names come
// from the dynamic symbol table, else from the executable's own symbol
// table (a fully static executable has only that one).
#ifndef UTIL_STACKTRACE_H_
#define UTIL_STACKTRACE_H_

#include <string>

namespace util {

// The calling thread's stack, innermost frame first, one frame a line
// ("    @ 0x55d0c3a1b2c4  util::Foo(int)+0x1c"), lines joined by "\n" with
// no newline at the end. The first `skip` frames above the caller of this
// function are left out, so that a trace can begin at a caller's caller.
std::string CurrentStackTrace(int skip);

// Writes the stack of every thread of the process to `fd`, each under a
// line "thread TID:" (the calling thread's is marked "(this thread)").
// Other threads are asked through a signal and each given a second to
// answer; a thread that blocks the signal is listed with "(no answer)".
// Meant for the last moments of a process: the signal's handler stays
// installed.
void DumpAllThreadStacks(int fd);

}  // namespace util

#endif  // UTIL_STACKTRACE_H_
