// Container file transfer against the fake daemon: the multipart body of
// uploads byte for byte, download paths, and what a download does to local
// files when it succeeds and when it fails.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "client/client.h"
#include "tests/client/closed_port.h"
#include "tests/support/fake_daemon.h"
#include "tests/support/temp_dir.h"

namespace velvane {
namespace {

using json = nlohmann::json;
using testing::ClosedPort;
using testing::FakeDaemon;
using testing::Json;
using testing::Ok;
using testing::ReadFileOrDie;
using testing::RecordedRequest;
using testing::ScriptedReply;
using testing::TempDir;
using testing::Text;
using testing::WriteFileOrDie;
namespace fs = std::filesystem;

// Returns sorted entry names, so comparisons do not depend on directory iteration order; it is
// used to show that no temporary files are left behind.
std::vector<std::string> ListDir(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Keeps the permission, setuid, setgid and sticky bits and drops the file-type bits; a failed stat
// is reported without stopping the test.
mode_t ModeOf(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// rfind at position 0 is a starts-with test on the Content-Type value; the boundary is whatever
// follows the prefix.
std::string BoundaryOf(const RecordedRequest& r) {
  const std::string prefix = "multipart/form-data; boundary=";
  std::string type = r.header("Content-Type");
  EXPECT_EQ(type.rfind(prefix, 0), 0u) << type;
  return type.substr(prefix.size());
}

// Deterministic bytes computed from the index and masked to one byte, so a shifted or dropped
// chunk shows up as a mismatch.
std::string Pattern(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 7919) & 0xFF);
  return bytes;
}

// Every test starts with an upload reply whose target_path is /tmp/stored; client_ is declared
// last, so it is built after the fake it points at.
class TransferTest : public ::testing::Test {
 protected:
  TransferTest() : client_(NewClient(fake_.host(), fake_.port())) {
    fake_.On("POST", "/upload", Ok(json{{"target_path", "/tmp/stored"}}));
  }

  // Keeps only the requests made to /upload.
  std::vector<RecordedRequest> Uploads() const {
    std::vector<RecordedRequest> out;
    for (auto& r : fake_.Requests()) {
      if (r.path == "/upload") out.push_back(r);
    }
    return out;
  }

  TempDir dir_;
  FakeDaemon fake_;
  std::unique_ptr<Client> client_;
};

// Rows pin how the filename is escaped: quotes and backslashes get a backslash, CR and LF become
// %0D%0A, and spaces and UTF-8 pass through, while the container path is sent verbatim.
TEST_F(TransferTest, UploadSendsTheMultipartBodyExactly) {
  struct Case {
    const char* name;
    std::string fileName;
    std::string escapedName;
    std::string content;
    std::string containerPath;
  };
  // The first content holds 16 bytes, including CRLF, a "--x" that looks like a delimiter and a
  // NUL, so its explicit length keeps the NUL.
  const Case cases[] = {
      {"plain", "report.pdf", "report.pdf", std::string("%PDF-1.4\n\r\n--x\0y", 16), "/tmp/a.pdf"},
      {"no container path", "a.txt", "a.txt", "hello", ""},
      {"empty file", "empty.bin", "empty.bin", "", "/tmp/e"},
      {"quote", "say \"hi\".txt", "say \\\"hi\\\".txt", "q", ""},
      {"backslash", "back\\slash.txt", "back\\\\slash.txt", "b", ""},
      {"CR and LF", "line\r\nbreak.txt", "line%0D%0Abreak.txt", "c", ""},
      {"spaces", "with  spaces .txt", "with  spaces .txt", "s", "/dir with space/x"},
      {"UTF-8", "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC.txt", "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC.txt", "u",
       ""},
      {"container path kept unchanged", "p.txt", "p.txt", "p", "../we\"ird\\path\r\n"},
  };
  std::vector<std::string> boundaries;
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    // Clearing the recorded requests means Uploads() sees only this row's request.
    fake_.ClearRequests();
    std::string local = dir_ / row.fileName;
    WriteFileOrDie(local, row.content);
    Result<std::string> stored = client_->UploadFileToContainer(local, row.containerPath);
    ASSERT_TRUE(stored) << stored.error().message();
    EXPECT_EQ(*stored, "/tmp/stored");

    auto uploads = Uploads();
    ASSERT_EQ(uploads.size(), 1u);
    const RecordedRequest& r = uploads[0];
    EXPECT_EQ(r.method, "POST");
    std::string b = BoundaryOf(r);
    // Each boundary is 60 lowercase hex characters and is collected to check below that no two
    // uploads reuse one.
    EXPECT_EQ(b.size(), 60u);
    EXPECT_EQ(b.find_first_not_of("0123456789abcdef"), std::string::npos) << b;
    boundaries.push_back(b);
    // The file part comes first, then a "path" part only when a container path is given, then the
    // closing delimiter with a final CRLF.
    std::string expected = "--" + b + "\r\n" +
                           "Content-Disposition: form-data; name=\"file\"; filename=\"" +
                           row.escapedName + "\"\r\n" +
                           "Content-Type: application/octet-stream\r\n\r\n" + row.content + "\r\n";
    if (!row.containerPath.empty()) {
      expected += "--" + b + "\r\nContent-Disposition: form-data; name=\"path\"\r\n\r\n" +
                  row.containerPath + "\r\n";
    }
    expected += "--" + b + "--\r\n";
    EXPECT_EQ(r.body, expected);
    // An exact Content-Length with no chunked Transfer-Encoding and no Expect header means the
    // body goes out as one sized request.
    EXPECT_EQ(r.header("Content-Length"), std::to_string(expected.size()));
    EXPECT_EQ(r.headers.count("Transfer-Encoding"), 0u);
    EXPECT_EQ(r.headers.count("Expect"), 0u);
  }
  std::sort(boundaries.begin(), boundaries.end());
  // After sorting, unique returns end only if no two adjacent boundaries are equal.
  EXPECT_EQ(std::unique(boundaries.begin(), boundaries.end()), boundaries.end());
}

// The filename part is the last path element, even when the path contains a doubled slash.
TEST_F(TransferTest, UploadFileNameIsTheLastPathElement) {
  fs::create_directories(dir_.path() / "sub");
  std::string local = dir_ / "sub/report.pdf";
  WriteFileOrDie(local, "x");
  for (const std::string& path : {local, dir_ / "sub//report.pdf"}) {
    SCOPED_TRACE(path);
    fake_.ClearRequests();
    ASSERT_TRUE(client_->UploadFileToContainer(path, ""));
    EXPECT_NE(Uploads().at(0).body.find("filename=\"report.pdf\"\r\n"), std::string::npos);
  }
}

// A file of 3 MiB plus 17 bytes must arrive intact after streaming.
TEST_F(TransferTest, UploadStreamsALargeFileIntact) {
  std::string content = Pattern(3 * 1024 * 1024 + 17);
  std::string local = dir_ / "big.bin";
  WriteFileOrDie(local, content);
  ASSERT_TRUE(client_->UploadFileToContainer(local, "/tmp/big.bin"));
  auto uploads = Uploads();
  ASSERT_EQ(uploads.size(), 1u);
  std::string b = BoundaryOf(uploads[0]);
  const std::string& body = uploads[0].body;
  // The file part comes first, so its content begins right after the first blank line, and it must
  // be followed by CRLF and the next delimiter.
  size_t start = body.find("\r\n\r\n") + 4;
  ASSERT_GE(body.size(), start + content.size());
  EXPECT_TRUE(body.compare(start, content.size(), content) == 0);
  EXPECT_EQ(body.substr(start + content.size(), 4 + b.size()), "\r\n--" + b);
}

// A missing file fails at open, while a directory opens but fails at read; both keep the system
// error as the cause, and no request reaches the fake.
TEST_F(TransferTest, UploadLocalFailuresSendNothing) {
  fs::create_directories(dir_.path() / "folder");
  struct Case {
    const char* name;
    std::string path;
    std::string error;
  };
  const Case cases[] = {
      {"missing file", dir_ / "missing.txt",
       "failed to open local file: open " + (dir_ / "missing.txt") + ": No such file or directory"},
      {"directory", dir_ / "folder",
       "failed to copy file data: read " + (dir_ / "folder") + ": Is a directory"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    Result<std::string> r = client_->UploadFileToContainer(row.path, "/tmp/x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), row.error);
    EXPECT_NE(r.error().cause(), nullptr);
  }
  EXPECT_TRUE(fake_.Requests().empty());
}

// A non-200 reply includes its body verbatim, trailing newline and all; otherwise data must be an
// object holding a string under exactly the key target_path.
TEST_F(TransferTest, UploadReplies) {
  struct Case {
    const char* name;
    ScriptedReply reply;
    bool ok;
    std::string text;  // the stored path, or the error
    bool hasCause = false;
  };
  const Case cases[] = {
      {"stored", Ok(json{{"target_path", "/tmp/a b.pdf"}}), true, "/tmp/a b.pdf"},
      {"too large", Text("upload too large\n", 413), false,
       "upload failed with status 413: upload too large\n"},
      {"refused", Json({{"success", false}, {"error", "disk full"}}), false,
       "upload failed: disk full"},
      {"refused silently", Json({{"success", false}}), false, "upload failed: "},
      {"data null", Json({{"success", true}, {"data", nullptr}}), false,
       "invalid response data format"},
      {"data absent", Json({{"success", true}}), false, "invalid response data format"},
      {"data string", Ok("x"), false, "invalid response data format"},
      {"target path a number", Ok(json{{"target_path", 5}}), false,
       "target_path not found in response"},
      {"target path missing", Ok(json::object()), false, "target_path not found in response"},
      {"target path key exact", Ok(json{{"Target_Path", "/x"}}), false,
       "target_path not found in response"},
  };
  std::string local = dir_ / "f.txt";
  WriteFileOrDie(local, "data");
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    fake_.On("POST", "/upload", row.reply);
    Result<std::string> r = client_->UploadFileToContainer(local, "");
    // The streamed text shows the value or the error, whichever was not expected.
    ASSERT_EQ(r.has_value(), row.ok) << (r ? *r : r.error().message());
    EXPECT_EQ(r ? *r : r.error().message(), row.text);
    if (!r) {
      EXPECT_EQ(r.error().cause(), nullptr);
    }
  }

  // Only a body that cannot be decoded wraps a cause; its message repeats the cause after the
  // prefix.
  fake_.On("POST", "/upload", Text("not json", 200));
  Result<std::string> r = client_->UploadFileToContainer(local, "");
  ASSERT_FALSE(r);
  ASSERT_NE(r.error().cause(), nullptr);
  EXPECT_EQ(r.error().message(), "failed to decode response: " + r.error().cause()->message());
}

// ClosedPort supplies a URL where nothing listens, so sending fails with the URL and /upload
// quoted in the message and the transport error as the cause.
TEST_F(TransferTest, UploadToAnAbsentDaemon) {
  std::string local = dir_ / "f.txt";
  WriteFileOrDie(local, "data");
  ClosedPort closed;
  std::string url = closed.url();
  Client client(url);
  Result<std::string> r = client.UploadFileToContainer(local, "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("failed to send request: Post \"" + url + "/upload\": ", 0),
            0u)
      << r.error().message();
  ASSERT_NE(r.error().cause(), nullptr);

  // A host containing a space fails before any request is sent, with a different prefix.
  Client unusable("http://bad host:1");
  r = unusable.UploadFileToContainer(local, "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("failed to create request: ", 0), 0u) << r.error().message();
}

// A file that shrinks while it is sent must not reach the daemon as a body
// of another length: the upload fails instead.
TEST_F(TransferTest, UploadFailsWhenTheFileShrinksMidway) {
  std::string local = dir_ / "shrinking.bin";
  // 32 MiB is 32 * 1024 * 1024 = 33554432 bytes, the size quoted in the expected error.
  WriteFileOrDie(local, std::string(32 * 1024 * 1024, 'z'));
  std::atomic<bool> truncated{false};
  // Whether the fake received the whole promised body, known once its
  // handler is done with the request.
  std::promise<bool> complete;
  fake_.OnStreamedBody("POST", "/upload",
                       [&](const RecordedRequest& r, const FakeDaemon::BodyReader& read) {
                         // Content-Length is the size the client promised when the upload started.
                         uint64_t expected = std::stoull(r.header("Content-Length"));
                         uint64_t got = 0;
                         bool ok = read([&](const char*, size_t n) {
                           got += n;
                           // exchange lets only the first chunk truncate the file, so the client's
                           // later reads find it empty.
                           if (!truncated.exchange(true)) {
                             EXPECT_EQ(::truncate(local.c_str(), 0), 0);
                           }
                           return true;
                         });
                         // The value is true only if the reader succeeded and delivered exactly
                         // the promised number of bytes.
                         complete.set_value(ok && got == expected);
                         return Ok(json{{"target_path", "/x"}});
                       });
  Result<std::string> r = client_->UploadFileToContainer(local, "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "failed to copy file data: read " + local +
                                     ": file changed size during upload (expected 33554432 bytes)");
  EXPECT_TRUE(truncated.load());
  // get() waits until the handler has finished, and the fake must never have received a complete
  // body.
  EXPECT_FALSE(complete.get_future().get());
}

// Everything except letters, digits, "-._~" and "/" is percent-encoded, so "%25" becomes "%2525"
// and "+" becomes %2B; an empty path still sends "path=".
TEST_F(TransferTest, DownloadPathIsPercentEncoded) {
  struct Case {
    const char* name;
    std::string path;
    std::string rawQuery;
  };
  const Case cases[] = {
      {"plain", "/downloads/a.pdf", "path=/downloads/a.pdf"},
      {"space", "/downloads/a b.pdf", "path=/downloads/a%20b.pdf"},
      {"ampersand", "/a&b=c", "path=/a%26b%3Dc"},
      {"hash", "/a#b", "path=/a%23b"},
      {"question mark", "/a?b", "path=/a%3Fb"},
      {"percent", "/100%25", "path=/100%2525"},
      {"plus", "/a+b", "path=/a%2Bb"},
      {"unreserved kept", "/Az09-._~/", "path=/Az09-._~/"},
      {"UTF-8", "/\xC3\xA9t\xC3\xA9", "path=/%C3%A9t%C3%A9"},
      {"empty", "", "path="},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    fake_.ClearRequests();
    fake_.On("GET", "/download", Text("x", 200));
    ASSERT_TRUE(client_->DownloadFileFromContainer(row.path, dir_ / "out"));
    auto requests = fake_.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "/download");
    EXPECT_EQ(requests[0].rawQuery, row.rawQuery);
    // The decoded value is checked only for non-empty paths.
    if (!row.path.empty()) {
      EXPECT_EQ(requests[0].query.at("path"), row.path);
    }
  }
}

// Text, binary with NUL and CR, empty and 5 MiB bodies must each land in the local file byte for
// byte.
TEST_F(TransferTest, DownloadWritesTheBody) {
  struct Case {
    const char* name;
    std::string body;
  };
  const Case cases[] = {
      {"text", "hello\n"},
      {"binary", std::string("\0\x01\xff\r\n", 5)},
      {"empty", ""},
      {"large", Pattern(5 * 1024 * 1024 + 3)},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    fake_.On("GET", "/download", Text(row.body, 200));
    std::string local = dir_ / (std::string(row.name) + ".bin");
    Status s = client_->DownloadFileFromContainer("/downloads/x", local);
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_TRUE(ReadFileOrDie(local) == row.body);
  }
  // Nothing but the downloaded files: no temporary file left behind.
  EXPECT_EQ(ListDir(dir_.path()),
            (std::vector<std::string>{"binary.bin", "empty.bin", "large.bin", "text.bin"}));
}

// The generator writes (offset + i) % 251, so byte i of the file must equal i % 251 across all 16
// MiB plus 5 bytes.
TEST_F(TransferTest, DownloadStreamsALargeReply) {
  constexpr uint64_t kSize = 16 * 1024 * 1024 + 5;
  ScriptedReply reply;
  reply.streamLength = kSize;
  reply.contentType = "application/octet-stream";
  reply.generator = [](uint64_t offset, char* out, size_t size) {
    for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>((offset + i) % 251);
    return true;
  };
  fake_.On("GET", "/download", reply);
  std::string local = dir_ / "big.bin";
  ASSERT_TRUE(client_->DownloadFileFromContainer("/big", local));
  std::string got = ReadFileOrDie(local);
  ASSERT_EQ(got.size(), kSize);
  size_t wrong = 0;
  // Mismatches are counted instead of being reported one by one.
  for (size_t i = 0; i < got.size(); ++i) wrong += got[i] != static_cast<char>(i % 251);
  EXPECT_EQ(wrong, 0u);
}

// The new content is shorter than the old, so the file must also be truncated, and the mode set
// with chmod must survive each replacement.
TEST_F(TransferTest, DownloadReplacesAnExistingFileKeepingItsMode) {
  std::string local = dir_ / "keep.txt";
  WriteFileOrDie(local, "old content that is longer");
  ASSERT_EQ(::chmod(local.c_str(), 0640), 0);
  fake_.On("GET", "/download", Text("new", 200));
  ASSERT_TRUE(client_->DownloadFileFromContainer("/x", local));
  EXPECT_EQ(ReadFileOrDie(local), "new");
  EXPECT_EQ(ModeOf(local), 0640u);

  ASSERT_EQ(::chmod(local.c_str(), 0604), 0);
  ASSERT_TRUE(client_->DownloadFileFromContainer("/x", local));
  EXPECT_EQ(ModeOf(local), 0604u);
  EXPECT_EQ(ListDir(dir_.path()), std::vector<std::string>{"keep.txt"});
}

// A new file gets 0666 with the umask bits cleared; for example, mask 027 gives 0640.
TEST_F(TransferTest, DownloadNewFileModeFollowsTheUmask) {
  fake_.On("GET", "/download", Text("n", 200));
  for (mode_t mask : {mode_t{022}, mode_t{027}, mode_t{077}, mode_t{0}}) {
    SCOPED_TRACE(mask);
    mode_t previous = ::umask(mask);
    std::string local = dir_ / ("new-" + std::to_string(mask));
    Status s = client_->DownloadFileFromContainer("/x", local);
    ::umask(previous);
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(ModeOf(local), 0666u & ~mask);
  }
}

// The link stays a link, and the new content reaches the file it points to.
TEST_F(TransferTest, DownloadThroughASymlinkUpdatesItsTarget) {
  std::string target = dir_ / "real.txt";
  std::string link = dir_ / "link.txt";
  WriteFileOrDie(target, "old");
  fs::create_symlink("real.txt", link);
  fake_.On("GET", "/download", Text("new", 200));
  ASSERT_TRUE(client_->DownloadFileFromContainer("/x", link));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(ReadFileOrDie(target), "new");
}

// Each failure must leave existing.txt with its content and its 0600 mode, and create no new entry
// in the directory.
TEST_F(TransferTest, FailedDownloadsLeaveLocalFilesAlone) {
  fs::create_directories(dir_.path() / "folder");
  // A 256 KiB body broken off midway fails only after data has begun to arrive.
  ScriptedReply broken = Text(std::string(256 * 1024, 'n'), 200);
  broken.breakOff = true;
  struct Case {
    const char* name;
    ScriptedReply reply;
    std::string localName;
    std::string errorPrefix;  // the whole message when `exact`
    bool exact;
  };
  const Case cases[] = {
      {"404 text", Text("file not found: /x\n", 404), "existing.txt",
       "download failed with status 404: file not found: /x\n", true},
      {"500 empty", Text("", 500), "existing.txt", "download failed with status 500: ", true},
      {"404 on a new path", Text("nope", 404), "never-created.txt",
       "download failed with status 404: nope", true},
      {"broken off", broken, "existing.txt", "failed to save file: Get \"", false},
      {"broken off on a new path", broken, "never-created.txt", "failed to save file: Get \"",
       false},
      {"missing directory", Text("x", 200), "no/such/dir/file.txt",
       "failed to create local file: open " + (dir_ / "no/such/dir/file.txt") +
           ": No such file or directory",
       true},
      {"local path is a directory", Text("x", 200), "folder",
       "failed to create local file: open " + (dir_ / "folder") + ": Is a directory", true},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    // The file is rewritten and its mode reset each row, so every case starts from the same state.
    WriteFileOrDie(dir_ / "existing.txt", "precious");
    ASSERT_EQ(::chmod((dir_ / "existing.txt").c_str(), 0600), 0);
    fake_.On("GET", "/download", row.reply);
    Status s = client_->DownloadFileFromContainer("/x", dir_ / row.localName);
    ASSERT_FALSE(s);
    if (row.exact) {
      EXPECT_EQ(s.error().message(), row.errorPrefix);
    } else {
      // Only the prefix is checked here, since the rest of the message carries the transport's
      // error text.
      EXPECT_EQ(s.error().message().rfind(row.errorPrefix, 0), 0u) << s.error().message();
    }
    EXPECT_EQ(ReadFileOrDie(dir_ / "existing.txt"), "precious");
    EXPECT_EQ(ModeOf(dir_ / "existing.txt"), 0600u);
    EXPECT_EQ(ListDir(dir_.path()), (std::vector<std::string>{"existing.txt", "folder"}));
  }
}

// The download URL in the message carries the encoded query, and nothing is created locally.
TEST_F(TransferTest, DownloadFromAnAbsentDaemon) {
  ClosedPort closed;
  std::string url = closed.url();
  Client client(url);
  Status s = client.DownloadFileFromContainer("/a b", dir_ / "x");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message().rfind(
                "failed to send download request: Get \"" + url + "/download?path=/a%20b\": ", 0),
            0u)
      << s.error().message();
  EXPECT_NE(s.error().cause(), nullptr);
  EXPECT_TRUE(ListDir(dir_.path()).empty());
}

// Eight threads share one client, each downloading to its own file and then uploading; failures
// are counted atomically and every download is compared afterwards.
TEST_F(TransferTest, ConcurrentTransfers) {
  std::string content = Pattern(512 * 1024);
  fake_.On("GET", "/download", Text(content, 200));
  std::string up = dir_ / "up.bin";
  WriteFileOrDie(up, content);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      std::string local = dir_ / ("down-" + std::to_string(t));
      if (!client_->DownloadFileFromContainer("/x", local)) ++failures;
      if (!client_->UploadFileToContainer(up, "/y")) ++failures;
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  for (int t = 0; t < 8; ++t) {
    EXPECT_TRUE(ReadFileOrDie(dir_ / ("down-" + std::to_string(t))) == content);
  }
}

}  // namespace
}  // namespace velvane
