// A scripted DevTools peer on a pair of pipes: the test plays the browser,
// reading the frames a Connection writes and writing replies and events
// back, byte for byte as it chooses.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "cdp/connection.h"
#include "cdp/fd.h"
#include "cdp/pipe_transport.h"

namespace velvane::cdp::testing {

class FakePeer {
 public:
  FakePeer() {
    int toPeer[2];
    int fromPeer[2];
    EXPECT_EQ(::pipe2(toPeer, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(fromPeer, O_CLOEXEC), 0);
    peerReads_.reset(toPeer[0]);
    ourWrite_.reset(toPeer[1]);
    ourRead_.reset(fromPeer[0]);
    peerWrites_.reset(fromPeer[1]);
  }

  // The transport for the side under test (call once).
  std::unique_ptr<PipeTransport> TakeTransport() {
    return std::make_unique<PipeTransport>(std::move(ourWrite_), std::move(ourRead_));
  }

  // The next NUL-terminated frame the connection wrote, without the NUL;
  // nullopt when none arrives within `wait` or the pipe closed.
  std::optional<std::string> ReadFrame(std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    for (;;) {
      if (size_t nul = pending_.find('\0'); nul != std::string::npos) {
        std::string frame = pending_.substr(0, nul);
        pending_.erase(0, nul + 1);
        return frame;
      }
      pollfd pfd{peerReads_.get(), POLLIN, 0};
      if (::poll(&pfd, 1, static_cast<int>(wait.count())) <= 0) return std::nullopt;
      char buf[65536];
      ssize_t n = ::read(peerReads_.get(), buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      pending_.append(buf, static_cast<size_t>(n));
    }
  }

  // The next frame parsed as JSON (a discarded value when none came).
  Json ReadMessage() {
    auto frame = ReadFrame();
    if (!frame) return Json(Json::value_t::discarded);
    return Json::parse(*frame, nullptr, false);
  }

  // Raw bytes towards the connection, framing included (or not) as given.
  void WriteRaw(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::write(peerWrites_.get(), bytes.data(), bytes.size());
      ASSERT_GT(n, 0);
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }
  void Write(const Json& message) { WriteRaw(message.dump() + std::string(1, '\0')); }

  // Stops reading what the connection writes, while still able to write.
  void CloseReadEnd() { peerReads_.reset(); }

  // Both directions closed, as when the browser dies.
  void Close() {
    peerWrites_.reset();
    peerReads_.reset();
  }

 private:
  OwnedFd peerReads_, ourWrite_, ourRead_, peerWrites_;
  std::string pending_;
};

}  // namespace velvane::cdp::testing
