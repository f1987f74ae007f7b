// The DevTools pipe transport: one JSON message per NUL-terminated frame over
// a pair of pipes (the browser reads its fd 3 and writes its fd 4).
//
// Concurrency: Send may be called from any thread; writes are serialised so
// frames never interleave. Start runs a reader thread that keeps draining the
// browser's pipe (a full pipe would stall the browser) and calls the handlers
// on that thread, never concurrently. Stop must not be called from a handler.
// Starting a transport sets SIGPIPE to be ignored process-wide, so that a
// write to a dead peer fails with EPIPE instead.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "cdp/fd.h"
#include "common/error.h"

namespace velvane::cdp {

using Clock = std::chrono::steady_clock;

class PipeTransport {
 public:
  using MessageHandler = std::function<void(std::string&& message)>;
  // Called once, last, when the peer closes its end or reading fails; never
  // after Stop.
  using CloseHandler = std::function<void(const std::string& reason)>;

  // Frames larger than this end the connection rather than exhaust memory.
  static constexpr size_t kMaxFrameBytes = size_t{512} << 20;

  // `toPeer` is written by us and read by the peer; `fromPeer` the reverse.
  PipeTransport(OwnedFd toPeer, OwnedFd fromPeer);
  ~PipeTransport();
  PipeTransport(const PipeTransport&) = delete;
  PipeTransport& operator=(const PipeTransport&) = delete;

  Status Start(MessageHandler onMessage, CloseHandler onClose);

  // Writes `message` and its terminator whole, waiting at most until
  // `deadline` for room in the pipe. A frame cut short leaves the stream
  // unusable, so every later Send fails too.
  Status Send(std::string_view message, Clock::time_point deadline);

  // Ends the reader thread and closes both pipes. Idempotent.
  void Stop();

  bool OnReaderThread() const noexcept {
    return readerState_->threadId.load() == std::this_thread::get_id();
  }

 private:
  // What the reader thread touches. It holds its own reference, so a
  // transport destroyed from inside a handler leaves the thread something
  // valid to return through.
  struct ReaderState {
    OwnedFd fromPeer;
    OwnedFd wakeRead;
    MessageHandler onMessage;
    CloseHandler onClose;
    std::atomic<bool> stopping{false};
    std::atomic<std::thread::id> threadId{};
  };
  static void ReadLoop(const std::shared_ptr<ReaderState>& state);
  Status WriteAll(std::string_view bytes, Clock::time_point deadline);

  OwnedFd toPeer_;
  OwnedFd wakeWrite_;
  std::shared_ptr<ReaderState> readerState_;
  std::thread reader_;

  std::mutex writeMu_;
  std::string broken_;  // guarded by writeMu_; set once a frame was cut short
};

}  // namespace velvane::cdp
