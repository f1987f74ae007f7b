/*
 * Builds the fixtures behind the browser service tests: one process-wide service with its
 * container in a temporary directory, services a test owns outright, a loopback HTTP site with a
 * gate, and helpers for ports, PNG sizes and browser process ids. GetShared creates the shared
 * state under sharedMu on its first call, and SharedService, SharedContainer and
 * SharedContainerRoot all reach that one instance. A global gtest environment shuts the shared
 * service down and deletes it after the last test. A Site needs its routes registered before
 * Start, which binds, starts the listen thread and waits until the server runs. NewBrowserPid
 * compares BrowserPids snapshots to find a browser started after a given list.
 */
#include "tests/daemon/browser_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "tests/cdp/process_probe.h"

namespace velvane::daemon::browser_testing {
namespace {

// Members are destroyed in reverse order: service, then container, then the temporary directory
// that holds the container's files.
struct Shared {
  velvane::testing::TempDir dir;
  std::unique_ptr<Container> container;
  std::unique_ptr<CommandService> service;
};

std::mutex sharedMu;
Shared* shared = nullptr;  // guarded by sharedMu; created on first use

// Callers get a reference, so a container that fails to open has nothing to return; the failure is
// recorded and the whole binary aborts. `shared` is set only after both members are built.
Shared& GetShared() {
  std::lock_guard lock(sharedMu);
  if (shared == nullptr) {
    auto* created = new Shared();
    auto container = OpenContainer((created->dir.path() / "container").string());
    if (!container) {
      ADD_FAILURE() << container.error().message();
      std::abort();
    }
    created->container = std::move(*container);
    // The service is given the container by reference, so the container must outlive it; both live
    // in the same Shared.
    created->service = NewBrowserService(DefaultOptions(), *created->container);
    shared = created;
  }
  return *shared;
}

// Shuts the shared service down after the last test, so that the binary
// leaves no browser behind.
class SharedServiceEnvironment : public ::testing::Environment {
 public:
  // Returns early when no test ever asked for the shared service, so no browser is started just to
  // be stopped. Shutdown runs before the delete so the browser is ended explicitly rather than by
  // destructors.
  void TearDown() override {
    std::lock_guard lock(sharedMu);
    if (shared == nullptr) return;
    shared->service->Shutdown();
    delete shared;
    shared = nullptr;
  }
};

// Registering at static initialisation makes gtest call TearDown after all tests; gtest takes
// ownership of the environment object.
[[maybe_unused]] ::testing::Environment* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new SharedServiceEnvironment);

}  // namespace

// Each of these accessors creates the shared service and container on first call.
CommandService& SharedService() { return *GetShared().service; }
const Container& SharedContainer() { return *GetShared().container; }
std::string SharedContainerRoot() { return GetShared().container->root(); }

// Only the browser path is set; every other option keeps its BrowserOptions default.
BrowserOptions DefaultOptions() {
  BrowserOptions options;
  options.browserPath = kChromium;
  return options;
}

// If the container fails to open, the failure is non-fatal and both container and service stay
// null, so a test must check `service` before using it.
OwnService::OwnService(BrowserOptions options) {
  auto opened = OpenContainer((dir.path() / "container").string());
  if (!opened) {
    ADD_FAILURE() << opened.error().message();
    return;
  }
  container = std::move(*opened);
  service = NewBrowserService(options, *container);
}

// With no service (failed open) there is nothing to shut down; members then go in reverse order:
// service, container, dir.
OwnService::~OwnService() {
  if (service) service->Shutdown();
}

Site::Site() = default;

// Opens the gate first so that handlers blocked in WaitAtGate return at once instead of holding up
// stop and join for up to 30 s. joinable is false when Start never launched the thread.
Site::~Site() {
  OpenGate();
  server_.stop();
  if (thread_.joinable()) thread_.join();
}

// Body and type are moved into the handler, so every request to `path` gets the same content.
void Site::Page(const std::string& path, std::string body, std::string type) {
  server_.Get(path, [body = std::move(body), type = std::move(type)](const httplib::Request&,
                                                                     httplib::Response& res) {
    res.set_content(body, type.c_str());
  });
}

// Registers a GET route only.
void Site::Handle(const std::string& path, httplib::Server::Handler handler) {
  server_.Get(path, std::move(handler));
}

// Binds to a port the OS picks on loopback. On a bind failure ASSERT_GT returns from Start before
// any thread is launched. The spin until is_running lets a test request Url right after Start
// without racing the listen thread.
void Site::Start() {
  port_ = server_.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port_, 0);
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

std::string Site::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

// open_ is never reset, so once OpenGate has run every later wait returns at once. A wait that
// times out returns without any error.
void Site::WaitAtGate() {
  std::unique_lock lock(mu_);
  // Bounded, so that a forgotten gate cannot hang the site's shutdown.
  cv_.wait_for(lock, std::chrono::seconds(30), [&] { return open_; });
}

// The flag is set and waiters notified under mu_, so a waiter cannot check open_ and miss the
// notification.
void Site::OpenGate() {
  std::lock_guard lock(mu_);
  open_ = true;
  cv_.notify_all();
}

// Binds a loopback socket to port 0 so the kernel chooses a free port, reads the number back with
// getsockname, then closes the socket so nothing listens there.
int ClosedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  // sin_port is in network byte order; ntohs turns it into the host number.
  return ntohs(addr.sin_port);
}

// Forwards to Execute; `params` defaults to empty in the header.
CommandResult Exec(CommandService& service, const std::string& action,
                   const std::map<std::string, std::string>& params) {
  return service.Execute(action, params);
}

// Returns the tab id when the result data is a string, otherwise an empty string; a failed open
// has already recorded a non-fatal failure with the error.
std::string OpenTab(CommandService& service) {
  CommandResult opened = service.Execute("open-tab", {});
  EXPECT_TRUE(opened.success) << opened.error;
  return opened.data.is_string() ? opened.data.get<std::string>() : std::string();
}

// 24 bytes cover the 8-byte signature, the 4-byte chunk length, the 4-byte chunk type and the
// 4-byte width, plus the 4-byte height, so width sits at offset 16 and height at 20.
std::pair<uint32_t, uint32_t> PngSize(const std::string& bytes) {
  static const std::string kSignature("\x89PNG\r\n\x1a\n", 8);
  if (bytes.size() < 24 || bytes.compare(0, 8, kSignature) != 0) return {0, 0};
  // Each byte goes through unsigned char so values of 0x80 and up are not sign-extended; e.g. 00
  // 00 05 00 reads as 1280.
  auto be32 = [&](size_t at) {
    return (static_cast<uint32_t>(static_cast<unsigned char>(bytes[at])) << 24) |
           (static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 16) |
           (static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + 2])) << 8) |
           static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + 3]));
  };
  return {be32(16), be32(20)};
}

// Matches this process's children against the "/chromium" pattern through ChildrenRunning.
std::vector<pid_t> BrowserPids() {
  return velvane::testing::ChildrenRunning(::getpid(), "/chromium");
}

// Polls every 20 ms for up to 30 s and returns the first listed pid absent from `before`; if
// several new ones exist, BrowserPids' order decides which.
pid_t NewBrowserPid(const std::vector<pid_t>& before) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < until) {
    for (pid_t pid : BrowserPids()) {
      if (std::find(before.begin(), before.end(), pid) == before.end()) return pid;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return -1;
}

}  // namespace velvane::daemon::browser_testing
