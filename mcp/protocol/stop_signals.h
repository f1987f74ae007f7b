// SIGINT and SIGTERM as a readable fd, so a poll loop can stop on them.
#pragma once

#include "common/error.h"

namespace velvane::mcp {

// Installs handlers for SIGINT and SIGTERM that only write a byte to a
// process-wide self-pipe (so the signals no longer kill the process), sets
// SIGPIPE to be ignored (a closed output becomes EPIPE), and returns the
// pipe's read end, readable while a signal is pending. Idempotent; a signal
// that arrives between the first call and the wait is kept. The pipe lives
// until the process exits.
//
// Concurrency: safe from any thread. The loop that a signal stops consumes
// it, so one process serves one loop at a time.
Result<int> WatchStopSignals();

// Marks pending signals as handled, so a later wait is not cut short by them.
void ConsumeStopSignals();

}  // namespace velvane::mcp
