/*
 * Passes each session call to the shared connection under this session's id, or fails locally when
 * no connection is held. Send turns a relative timeout into an absolute deadline for SendUntil,
 * which blocks in the connection's synchronous call. Post hands a callback to the asynchronous
 * call, and On registers an event handler.
 */
#include "cdp/session.h"

namespace velvane::cdp {
namespace {

Result<Json> NotConnected() { return Fail("not connected to a browser"); }

}  // namespace

Result<Json> Session::Send(std::string_view method, Json params,
                           std::chrono::milliseconds timeout) const {
  return SendUntil(method, std::move(params), Clock::now() + timeout);
}

Result<Json> Session::SendUntil(std::string_view method, Json params,
                                Clock::time_point deadline) const {
  if (!connection_) return NotConnected();
  return connection_->CallSync(id_, method, std::move(params), deadline);
}

void Session::Post(std::string_view method, Json params, std::chrono::milliseconds timeout,
                   Connection::Reply done) const {
  // A missing callback becomes a no-op, so both the not-connected path and the connection always
  // have something to invoke.
  if (!done) done = [](Result<Json>) {};
  if (!connection_) {
    done(NotConnected());
    return;
  }
  connection_->Call(id_, method, std::move(params), Clock::now() + timeout, std::move(done));
}

Subscription Session::On(std::string method, EventHandler handler) const {
  // Without a connection, an empty Subscription is returned instead of an error.
  if (!connection_) return Subscription();
  return connection_->Subscribe(id_, std::move(method), std::move(handler));
}

}  // namespace velvane::cdp
