// file_upload and file_download: argument tests, paths passed unchanged,
// the daemon's reported place, and error wrapping.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/support/temp_dir.h"
#include "tests/tools/tool_fixture.h"

namespace velvane::tools_test {
namespace {

namespace fs = std::filesystem;

// Fixture that adds a scratch directory to the shared tool fixture, so upload sources and download
// targets are real files in a place each test owns.
class FileToolsTest : public ToolTest {
 protected:
  fake::TempDir dir_;
};

// Each row makes exactly one tool call, and the rows show the order of the checks. The "download
// container path first" row has both paths missing, yet the container_path message is returned, so
// container_path is checked before local_path. A number local_path counts as missing, the same as
// an absent or empty one.
TEST_F(FileToolsTest, ArgumentTestsRunInOrderAndSendNothing) {
  const struct {
    const char* name;
    const char* tool;
    json arguments;
    const char* error;
  } rows[] = {
      {"upload without local path",
       "file_upload",
       {{"container_path", "/tmp/a"}},
       "local_path parameter is required"},
      {"upload with number local path",
       "file_upload",
       {{"local_path", 4}},
       "local_path parameter is required"},
      {"upload with empty local path",
       "file_upload",
       {{"local_path", ""}},
       "local_path parameter is required"},
      {"download with nothing", "file_download", json::object(),
       "container_path parameter is required"},
      {"download container path first",
       "file_download",
       {{"container_path", ""}},
       "container_path parameter is required"},
      {"download without local path",
       "file_download",
       {{"container_path", "/downloads/a"}},
       "local_path parameter is required"},
      {"download with number local path",
       "file_download",
       {{"container_path", "/downloads/a"}, {"local_path", 1}},
       "local_path parameter is required"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(ErrorOf(Call(row.tool, row.arguments)), row.error);
  }
  // Checked once after all the rows: an argument failure that still reached the daemon would leave
  // a request here.
  EXPECT_TRUE(daemon_.Requests().empty());
}

// One reply is scripted for all rows. Whatever place the caller asks for, the answer echoes
// target_path from the daemon's reply and never the container_path argument.
TEST_F(FileToolsTest, UploadAnswersWithTheDaemonsPath) {
  const struct {
    const char* name;
    json containerPath;  // null: left out
    // Whether the multipart body should carry a part named "path". A number container_path such as
    // 12 is dropped as if it were absent.
    bool pathPartSent;
  } rows[] = {
      {"daemon chooses", nullptr, false},
      {"caller names the place", "/tmp/a.pdf", true},
      {"number ignored", 12, false},
  };
  // Appending to the scratch directory with "/" gives an absolute file path that is written before
  // the upload reads it.
  const std::string local = dir_ / "report.pdf";
  fake::WriteFileOrDie(local, "%PDF-1.4 bytes");
  daemon_.On("POST", "/upload", fake::Ok({{"target_path", "/tmp/stored/report.pdf"}}));
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Cleared for each row, so the size check below counts only this row's request.
    daemon_.ClearRequests();
    json arguments = {{"local_path", local}};
    // The null row leaves the key out entirely rather than sending a JSON null.
    if (!row.containerPath.is_null()) arguments["container_path"] = row.containerPath;

    EXPECT_EQ(TextOf(Call("file_upload", arguments)),
              "File uploaded successfully to container at: /tmp/stored/report.pdf");
    auto requests = daemon_.Requests();
    ASSERT_EQ(requests.size(), 1u);
    // The file's bytes appear in the request body, so the upload sends the file's contents rather
    // than its name.
    EXPECT_NE(requests[0].body.find("%PDF-1.4 bytes"), std::string::npos);
    // Searches the raw body for the part header. For example, the "daemon chooses" row expects
    // find to return npos, so the comparison yields false and matches pathPartSent.
    EXPECT_EQ(requests[0].body.find("name=\"path\"") != std::string::npos, row.pathPartSent);
    if (row.pathPartSent) {
      EXPECT_NE(requests[0].body.find("/tmp/a.pdf"), std::string::npos);
    }
  }
}

// The local file is opened before any request is built, so a missing file fails with a two-level
// error and the daemon sees nothing.
TEST_F(FileToolsTest, UploadOfMissingFileSendsNothing) {
  auto result = Call("file_upload", {{"local_path", dir_ / "missing.bin"}});
  ASSERT_FALSE(result);
  // rfind starting at position 0 is a prefix test: it returns 0 only when the message begins with
  // the given text. The system's text after the prefix is not pinned.
  EXPECT_EQ(result.error().message().rfind("failed to upload file: failed to open local file: ", 0),
            0u)
      << result.error().message();
  ASSERT_NE(result.error().cause(), nullptr);
  // The inner error carries the same text as the outer one, minus the "failed to upload file: "
  // prefix.
  EXPECT_EQ(result.error().cause()->message().rfind("failed to open local file: ", 0), 0u);
  EXPECT_TRUE(daemon_.Requests().empty());
}

TEST_F(FileToolsTest, UploadRefusalKeepsCause) {
  const std::string local = dir_ / "a.txt";
  fake::WriteFileOrDie(local, "a");
  // The refusal text reaches the caller behind two prefixes, first "upload failed: " and then
  // "failed to upload file: ".
  daemon_.On("POST", "/upload", fake::Refuse("container full"));
  auto result = Call("file_upload", {{"local_path", local}, {"container_path", "/tmp/a.txt"}});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "failed to upload file: upload failed: container full");
  EXPECT_NE(result.error().cause(), nullptr);
}

TEST_F(FileToolsTest, DownloadEchoesARelativeLocalPath) {
  const std::string target = dir_ / "x.bin";
  // fs::relative resolves against the working directory, so the tool receives a relative local
  // path, and the answer must echo it exactly as it was given.
  const std::string relative = fs::relative(target).string();
  ASSERT_TRUE(fs::path(relative).is_relative());
  daemon_.On("GET", "/download", fake::Text("downloaded bytes", 200));

  EXPECT_EQ(TextOf(Call("file_download",
                        {{"container_path", "/downloads/x y.bin"}, {"local_path", relative}})),
            "File downloaded successfully from container to: " + relative);
  auto requests = daemon_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  // The container path, space included, is compared as the query's path value, so it travels
  // without change.
  EXPECT_EQ(requests[0].query["path"], "/downloads/x y.bin");
  // Reading through the absolute target shows that the relative path was written where the working
  // directory puts it.
  EXPECT_EQ(fake::ReadFileOrDie(target), "downloaded bytes");
}

TEST_F(FileToolsTest, DownloadRefusedWithStatusLeavesNoFile) {
  const std::string target = dir_ / "never.bin";
  // A 404 status fails the download, and both the status and the body text are carried into the
  // error message.
  daemon_.On("GET", "/download", fake::Text("file not found: /downloads/a", 404));
  auto result = Call("file_download", {{"container_path", "/downloads/a"}, {"local_path", target}});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            "failed to download file: download failed with status 404: file not found: "
            "/downloads/a");
  ASSERT_NE(result.error().cause(), nullptr);
  EXPECT_EQ(result.error().cause()->message(),
            "download failed with status 404: file not found: /downloads/a");
  // The failed download leaves nothing at local_path, not even an empty file.
  EXPECT_FALSE(fs::exists(target));
}

}  // namespace
}  // namespace velvane::tools_test
