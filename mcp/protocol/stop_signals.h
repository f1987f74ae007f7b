// SIGINT and SIGTERM as a readable fd, so a poll loop can stop on them.
#pragma once

#include "common/error.h"

namespace velvane::mcp {

// Installs handlers for SIGINT and SIGTERM that only write a byte to a
// process-wide self-pipe (so the signals no longer kill the process), sets
// SIGPIPE to be ignored (a closed output becomes EPIPE), drops signals left
// over from an earlier serving, and returns the pipe's read end. The pipe
// lives until the process exits.
//
// Concurrency: safe from any thread; a signal wakes whichever poller reads
// the byte first, so one process serves one loop at a time.
Result<int> WatchStopSignals();

}  // namespace velvane::mcp
