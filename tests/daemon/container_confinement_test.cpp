/*
 * Checks that a Container confines every path to its root directory. CleanContainerPath is tested
 * as a pure function. ContainerConfinementTest runs each read, host-path, write, directory and
 * move-in case once per PathResolver, against a root full of links that aim outside it; a sibling
 * tree is snapshotted in SetUp and compared in TearDown. ContainerFilesTest covers the rest on an
 * unparameterised container: root creation and permissions, atomic writers and their commits,
 * concurrent whole-file writes, and moves that never replace an existing file.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "daemon/container.h"
#include "tests/support/temp_dir.h"

namespace velvane::daemon {
namespace {

namespace fs = std::filesystem;
using testing::ReadFileOrDie;
using testing::TempDir;
using testing::WriteFileOrDie;

// Every entry below `dir` with its kind and content, to prove a tree untouched.
std::map<std::string, std::string> Snapshot(const fs::path& dir) {
  // Keys are paths relative to dir and values are tagged with their kind. A file swapped for a
  // link, or a link given a new target, therefore still compares unequal.
  std::map<std::string, std::string> entries;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    std::string key = fs::relative(entry.path(), dir).string();
    // The link test must come first because is_regular_file follows links; otherwise a link to a
    // file would be recorded by its target's content, not by where it points.
    if (entry.is_symlink()) {
      entries[key] = "link:" + fs::read_symlink(entry.path()).string();
    } else if (entry.is_regular_file()) {
      entries[key] = "file:" + ReadFileOrDie(entry.path().string());
    } else {
      // Everything that is neither a link nor a regular file, such as directories, FIFOs and
      // devices, is recorded only as "dir".
      entries[key] = "dir";
    }
  }
  return entries;
}

// Sorted so that comparisons with an expected vector do not depend on directory order;
// directory_iterator throws if dir is missing, so callers also assert that the directory exists.
std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// The loop stops when read returns 0 at end of file or a negative value on error, so an error
// yields the bytes read so far rather than a failure.
std::string ReadFd(int fd) {
  std::string bytes;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    bytes.append(buf, static_cast<size_t>(n));
  }
  return bytes;
}

// Every row expects an absolute result with no ".", ".." or empty components, and ".." at the root
// stays at the root: "../../a" gives "/a". Names that only begin with dots, such as "..b" and
// "...", are kept as plain names.
TEST(CleanContainerPathTest, Table) {
  struct Row {
    const char* name;
    std::string_view in;
    const char* want;
  };
  const Row rows[] = {
      {"empty", "", "/"},
      {"root", "/", "/"},
      {"relative", "tmp/a.pdf", "/tmp/a.pdf"},
      {"dot dot inside", "tmp/../a//b", "/a/b"},
      {"dot dot above root", "../../a", "/a"},
      {"only dots", "../..", "/"},
      {"single dots and trailing slash", "a/./b/", "/a/b"},
      {"trailing dot dot", "/a/b/..", "/a"},
      {"dots in names stay", "/a/..b/...", "/a/..b/..."},
      {"space and utf8", "/x y/é.txt", "/x y/é.txt"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(CleanContainerPath(row.in), row.want);
  }
}

// Layout: BASE/outside holds a secret that nothing may read or change;
// BASE/root is the container, with links that try to reach out of it.
class ContainerConfinementTest : public ::testing::TestWithParam<PathResolver> {
 protected:
  void SetUp() override {
    outside_ = tmp_.path() / "outside";
    root_ = tmp_.path() / "root";
    fs::create_directories(outside_);
    WriteFileOrDie((outside_ / "secret.txt").string(), "secret");
    // OpenContainer gets a root that does not exist yet, with the resolver chosen by the test
    // parameter; the fixture fills the root only afterwards.
    auto opened = OpenContainer(root_.string(), GetParam());
    ASSERT_TRUE(opened) << opened.error().message();
    container_ = std::move(*opened);

    fs::create_directories(root_ / "docs");
    WriteFileOrDie((root_ / "docs/a.txt").string(), "inside");
    // A decoy at the place a clamped ".." lands, so that resolving inside
    // the root is told apart from plain failure.
    fs::create_directories(root_ / "outside");
    WriteFileOrDie((root_ / "outside/secret.txt").string(), "decoy");
    // abs_out names the real secret by its absolute host path; the cases below expect it to be
    // read relative to the root, where nothing exists, so it fails.
    fs::create_symlink(outside_ / "secret.txt", root_ / "abs_out");
    // One ".." above the root; clamped at the root it lands on the decoy.
    fs::create_symlink("../outside/secret.txt", root_ / "rel_out");
    // From docs, the first ".." returns to the root and the next two are clamped, so this also
    // reaches the decoy.
    fs::create_symlink("docs/../../../outside/secret.txt", root_ / "deep_rel_out");
    // Directory versions of the same two escapes: one absolute, one relative.
    fs::create_symlink(outside_, root_ / "dir_out");
    fs::create_symlink("../outside", root_ / "dir_out_rel");
    // An absolute target that does exist in the container, so that absolute links are shown to
    // resolve under the root and not to be refused outright.
    fs::create_symlink("/docs/a.txt", root_ / "in_link");
    fs::create_symlink("loop_b", root_ / "loop_a");
    fs::create_symlink("loop_a", root_ / "loop_b");
    ::mkfifo((root_ / "fifo").c_str(), 0600);
    // Taken after the container is open and every link exists, so only changes made by the test
    // body show up in TearDown.
    outsideBefore_ = Snapshot(outside_);
  }

  // Runs after every test in the suite, so each case also proves that no write, link replacement
  // or move touched the real secret.
  void TearDown() override { EXPECT_EQ(Snapshot(outside_), outsideBefore_) << "outside changed"; }

  TempDir tmp_;
  fs::path outside_;
  fs::path root_;
  std::unique_ptr<Container> container_;
  std::map<std::string, std::string> outsideBefore_;
};

TEST_P(ContainerConfinementTest, ReadsStayInsideRoot) {
  struct Row {
    const char* name;
    std::string path;
    std::optional<std::string> want;  // nullopt: not found
  };
  // The host's absolute path to the real secret, passed as a container path; read under the root
  // it names nothing.
  const std::string hostSecret = (tmp_.path() / "outside/secret.txt").string();
  // An escaping case either reaches the decoy or fails. The NUL row builds its string with an
  // explicit length of 13: 11 for "/docs/a.txt", plus the NUL and "x"; a plain literal would stop
  // at the NUL.
  const Row rows[] = {
      {"absolute", "/docs/a.txt", "inside"},
      {"relative", "docs/a.txt", "inside"},
      {"dot dot chain above root", "/../../../docs/a.txt", "inside"},
      {"dot dot to sibling lands on decoy", "../outside/secret.txt", "decoy"},
      {"host path is a container path", hostSecret, std::nullopt},
      {"absolute link out", "/abs_out", std::nullopt},
      {"relative link out is clamped", "/rel_out", "decoy"},
      {"deep relative link out is clamped", "/deep_rel_out", "decoy"},
      {"directory link out", "/dir_out/secret.txt", std::nullopt},
      {"relative directory link out is clamped", "/dir_out_rel/secret.txt", "decoy"},
      {"absolute link inside", "/in_link", "inside"},
      {"missing", "/docs/none.txt", std::nullopt},
      {"directory", "/docs", std::nullopt},
      {"root", "/", std::nullopt},
      {"link loop", "/loop_a", std::nullopt},
      {"fifo does not block", "/fifo", std::nullopt},
      {"through a file", "/docs/a.txt/x", std::nullopt},
      {"embedded NUL", std::string("/docs/a.txt\0x", 13), std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto fd = container_->OpenRead(row.path);
    if (!row.want) {
      ASSERT_FALSE(fd);
      // The error repeats the path as given, not the cleaned one. Missing files, directories,
      // loops, FIFOs and escaping links all get this same text.
      EXPECT_EQ(fd.error().message(), "file not found: " + row.path);
      continue;
    }
    ASSERT_TRUE(fd) << fd.error().message();
    EXPECT_EQ(ReadFd(fd->get()), *row.want);
  }
}

TEST_P(ContainerConfinementTest, HostPathsStayInsideRoot) {
  struct Row {
    const char* name;
    const char* path;
    const char* want;  // relative to the root; nullptr: not found
  };
  const Row rows[] = {
      {"plain", "/docs/a.txt", "docs/a.txt"},
      {"link inside", "in_link", "docs/a.txt"},
      {"relative link out is clamped", "/rel_out", "outside/secret.txt"},
      {"absolute link out", "/abs_out", nullptr},
      {"directory link out", "/dir_out/secret.txt", nullptr},
      {"directory", "/docs", nullptr},
      {"missing", "/nope", nullptr},
  };
  // canonical resolves any links in the temporary directory's own path; root() must equal it
  // exactly, and every host path is this string plus the relative result.
  const std::string realRoot = fs::canonical(root_).string();
  EXPECT_EQ(container_->root(), realRoot);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The "link inside" row passes "in_link" with no leading slash, so HostPath is also expected
    // to accept relative container paths.
    auto host = container_->HostPath(row.path);
    if (row.want == nullptr) {
      ASSERT_FALSE(host);
      // HostPath errors carry a different prefix from OpenRead's "file not found: ".
      EXPECT_EQ(host.error().message(), std::string("file not found in container: ") + row.path);
      continue;
    }
    ASSERT_TRUE(host) << host.error().message();
    EXPECT_EQ(*host, realRoot + "/" + row.want);
  }
}

TEST_P(ContainerConfinementTest, WritesStayInsideRoot) {
  struct Row {
    const char* name;
    const char* path;
    const char* stored;    // clean container path; nullptr: the write fails
    const char* hostFile;  // where the bytes land, relative to the root
  };
  // Rows run in order on one container, so the links replaced in early rows are plain files for
  // later rows. An absolute directory link, the root, an existing directory and a path below a
  // file are all refused.
  const Row rows[] = {
      {"dot dot above root", "../../escape.txt", "/escape.txt", "escape.txt"},
      {"parents created", "a/b/c/d.txt", "/a/b/c/d.txt", "a/b/c/d.txt"},
      {"final link out is replaced, not followed", "/abs_out", "/abs_out", "abs_out"},
      {"final relative link is replaced", "/rel_out", "/rel_out", "rel_out"},
      {"relative directory link is clamped", "/dir_out_rel/new.txt", "/dir_out_rel/new.txt",
       "outside/new.txt"},
      {"absolute directory link out", "/dir_out/new.txt", nullptr, nullptr},
      {"root", "/", nullptr, nullptr},
      {"existing directory", "/docs", nullptr, nullptr},
      {"parent is a file", "/docs/a.txt/x", nullptr, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // On success WriteFile returns the cleaned container path, compared with the stored column.
    auto stored = container_->WriteFile(row.path, "new bytes");
    if (row.stored == nullptr) {
      EXPECT_FALSE(stored);
      continue;
    }
    ASSERT_TRUE(stored) << stored.error().message();
    EXPECT_EQ(*stored, row.stored);
    fs::path landed = root_ / row.hostFile;
    // A final link must be replaced by a regular file that holds the bytes, not written through.
    EXPECT_FALSE(fs::is_symlink(landed));
    EXPECT_EQ(ReadFileOrDie(landed.string()), "new bytes");
  }
}

TEST_P(ContainerConfinementTest, EnsureDirStaysInsideRoot) {
  // "../x/y" cleans to "/x/y"; the result is the host path under the canonical root, and every
  // missing level is created.
  auto made = container_->EnsureDir("../x/y");
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(*made, fs::canonical(root_).string() + "/x/y");
  EXPECT_TRUE(fs::is_directory(root_ / "x/y"));
  // The relative link is followed with clamping, so the new directory is root/outside/sub, next to
  // the decoy.
  auto clamped = container_->EnsureDir("/dir_out_rel/sub");
  ASSERT_TRUE(clamped) << clamped.error().message();
  EXPECT_EQ(*clamped, fs::canonical(root_).string() + "/outside/sub");
  EXPECT_FALSE(container_->EnsureDir("/dir_out/sub"));
  // An existing regular file at the path makes EnsureDir fail.
  EXPECT_FALSE(container_->EnsureDir("/docs/a.txt"));
}

TEST_P(ContainerConfinementTest, MoveInStaysInsideRoot) {
  fs::path staging = tmp_.path() / "staging";
  fs::create_directories(staging);
  WriteFileOrDie((staging / "f").string(), "payload");
  // The suggested name loses its directories and becomes "x.bin", and the destination is reached
  // through the clamped link. The reported path keeps the container spelling "/dir_out_rel/x.bin".
  auto stored =
      container_->MoveInNoReplace((staging / "f").string(), "/dir_out_rel", "../../x.bin");
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_EQ(*stored, "/dir_out_rel/x.bin");
  EXPECT_EQ(ReadFileOrDie((root_ / "outside/x.bin").string()), "payload");
  // The host file is moved, not copied.
  EXPECT_FALSE(fs::exists(staging / "f"));
}

INSTANTIATE_TEST_SUITE_P(Resolvers, ContainerConfinementTest,
                         ::testing::Values(PathResolver::kOpenat2, PathResolver::kWalk),
                         [](const auto& info) {
                           // Names the two instances of each test "Openat2" and "Walk" instead of
                           // by index.
                           return info.param == PathResolver::kOpenat2 ? "Openat2" : "Walk";
                         });

class ContainerFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Three levels that do not exist yet, so OpenContainer has to create the whole chain.
    root_ = tmp_.path() / "state/velvane/container";
    auto opened = OpenContainer(root_.string());
    ASSERT_TRUE(opened) << opened.error().message();
    container_ = std::move(*opened);
  }

  TempDir tmp_;
  fs::path root_;
  std::unique_ptr<Container> container_;
};

TEST_F(ContainerFilesTest, RootIsCreatedPrivate) {
  struct stat st {};
  ASSERT_EQ(::stat(root_.c_str(), &st), 0);
  // The root must be exactly 0700, and the created "state" parent must have no group or other
  // bits.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((tmp_.path() / "state").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0u);
}

TEST_F(ContainerFilesTest, RootThatIsAFileIsRefused) {
  WriteFileOrDie(tmp_ / "plain", "x");
  EXPECT_FALSE(OpenContainer(tmp_ / "plain"));
}

TEST_F(ContainerFilesTest, UncommittedWriterLeavesNothing) {
  {
    // The writer is destroyed at the end of this block without a Commit.
    auto writer = container_->CreateAtomic("/tmp/partial.bin");
    ASSERT_TRUE(writer) << writer.error().message();
    ASSERT_TRUE((*writer)->Write("half of it"));
  }
  // Names needs root/tmp to exist, so this also asserts that the parent directory made for the
  // writer stays while the partial file goes.
  EXPECT_TRUE(Names(root_ / "tmp").empty());
}

TEST_F(ContainerFilesTest, FailedCommitLeavesNoTemporaryFile) {
  // The target is a non-empty directory, so putting the finished file in its place has to fail.
  fs::create_directories(root_ / "out/busy");
  WriteFileOrDie((root_ / "out/busy/keep").string(), "keep");
  auto writer = container_->CreateAtomic("/out/busy");
  ASSERT_TRUE(writer) << writer.error().message();
  ASSERT_TRUE((*writer)->Write("bytes"));
  EXPECT_FALSE((*writer)->Commit());
  // Destroying the writer after the failed commit must leave no temporary file next to the target
  // and leave the directory's content untouched.
  writer->reset();
  EXPECT_EQ(Names(root_ / "out"), std::vector<std::string>{"busy"});
  EXPECT_EQ(Names(root_ / "out/busy"), std::vector<std::string>{"keep"});
}

TEST_F(ContainerFilesTest, CommitReplacesWholeAndReportsCleanPath) {
  ASSERT_TRUE(container_->WriteFile("/d/f.txt", "old content that is longer"));
  auto writer = container_->CreateAtomic("d/./f.txt");
  ASSERT_TRUE(writer);
  ASSERT_TRUE((*writer)->Write("new "));
  // Until the commit, readers see the old file whole.
  EXPECT_EQ(ReadFileOrDie((root_ / "d/f.txt").string()), "old content that is longer");
  ASSERT_TRUE((*writer)->Write("content"));
  auto stored = (*writer)->Commit();
  ASSERT_TRUE(stored) << stored.error().message();
  // The writer was created as "d/./f.txt" and reports the cleaned "/d/f.txt".
  EXPECT_EQ(*stored, "/d/f.txt");
  EXPECT_EQ(ReadFileOrDie((root_ / "d/f.txt").string()), "new content");
  // A writer commits once; a second Commit fails.
  EXPECT_FALSE((*writer)->Commit());
  EXPECT_EQ(Names(root_ / "d"), std::vector<std::string>{"f.txt"});
}

TEST_F(ContainerFilesTest, CommitAsStoresElsewhere) {
  auto writer = container_->CreateAtomic("/staging");
  ASSERT_TRUE(writer);
  ASSERT_TRUE((*writer)->Write("moved"));
  // CommitAs stores at a different path from the one given to CreateAtomic.
  // "/final/dir/../name.txt" cleans to "/final/name.txt"; nothing is ever stored at "/staging".
  auto stored = (*writer)->CommitAs("/final/dir/../name.txt");
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_EQ(*stored, "/final/name.txt");
  EXPECT_EQ(ReadFileOrDie((root_ / "final/name.txt").string()), "moved");
  EXPECT_FALSE(fs::exists(root_ / "staging"));
  EXPECT_EQ(Names(root_), std::vector<std::string>{"final"});
}

TEST_F(ContainerFilesTest, ConcurrentWritersNeverMix) {
  constexpr int kThreads = 6;
  constexpr int kRounds = 20;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Thread t writes 100000 copies of one letter, 'a' through 'f' for the six threads.
      std::string bytes(100000, static_cast<char>('a' + t));
      for (int i = 0; i < kRounds; ++i) EXPECT_TRUE(container_->WriteFile("/shared.bin", bytes));
    });
  }
  for (auto& thread : threads) thread.join();
  std::string final = ReadFileOrDie((root_ / "shared.bin").string());
  ASSERT_EQ(final.size(), 100000u);
  // find_first_not_of returns npos only if every byte equals the first, that is, the file is one
  // thread's whole write.
  EXPECT_EQ(final.find_first_not_of(final[0]), std::string::npos);
  // No temporary files may be left beside the result.
  EXPECT_EQ(Names(root_), std::vector<std::string>{"shared.bin"});
}

TEST_F(ContainerFilesTest, MoveInNeverReplaces) {
  fs::path staging = tmp_.path() / "staging";
  fs::create_directories(staging);
  struct Row {
    const char* name;
    const char* suggested;
    const char* want;
  };
  // A clash number goes before the last extension: "a.tar.gz" clashes as "a.tar (1).gz". ".env"
  // counts as having no extension, so its number goes at the end. Unusable names become
  // "download", so ".." then clashes with the earlier one.
  const Row rows[] = {
      {"first", "report.pdf", "/downloads/report.pdf"},
      {"clash", "report.pdf", "/downloads/report (1).pdf"},
      {"second clash", "report.pdf", "/downloads/report (2).pdf"},
      {"number before the last extension", "a.tar.gz", "/downloads/a.tar.gz"},
      {"number before the last extension, clash", "a.tar.gz", "/downloads/a.tar (1).gz"},
      {"no extension", "README", "/downloads/README"},
      {"no extension, clash", "README", "/downloads/README (1)"},
      {"hidden file", ".env", "/downloads/.env"},
      {"hidden file, clash", ".env", "/downloads/.env (1)"},
      {"directories dropped", "../../etc/passwd", "/downloads/passwd"},
      {"empty name", "", "/downloads/download"},
      {"dot dot name", "..", "/downloads/download (1)"},
  };
  // counter gives every row its own staging file and content, so a stored file cannot be mistaken
  // for an earlier row's.
  int counter = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string host = (staging / std::to_string(counter)).string();
    std::string content = "content " + std::to_string(counter++);
    WriteFileOrDie(host, content);
    auto stored = container_->MoveInNoReplace(host, "/downloads", row.suggested);
    ASSERT_TRUE(stored) << stored.error().message();
    EXPECT_EQ(*stored, row.want);
    // substr(1) drops the leading slash; fs::path's / operator would otherwise discard root_ for
    // an absolute right side.
    EXPECT_EQ(ReadFileOrDie((root_ / stored->substr(1)).string()), content);
    EXPECT_FALSE(fs::exists(host));
  }
  // After two clashes the first upload still holds its own content.
  EXPECT_EQ(ReadFileOrDie((root_ / "downloads/report.pdf").string()), "content 0");
}

TEST_F(ContainerFilesTest, MoveInKeepsLongNamesWithinLimit) {
  fs::path host = tmp_.path() / "long";
  // 300 'x' plus ".pdf" is 304 bytes, over the 255 checked below.
  std::string name = std::string(300, 'x') + ".pdf";
  for (int i = 0; i < 2; ++i) {
    WriteFileOrDie(host.string(), "x");
    auto stored = container_->MoveInNoReplace(host.string(), "/downloads", name);
    ASSERT_TRUE(stored) << stored.error().message();
    std::string file = fs::path(*stored).filename();
    EXPECT_LE(file.size(), 255u);
    // The stem is shortened, not the extension or the clash number: the first copy still ends in
    // "x.pdf" and the second in "x (1).pdf".
    EXPECT_TRUE(file.ends_with(i == 0 ? "x.pdf" : "x (1).pdf")) << file;
  }
}

TEST_F(ContainerFilesTest, MissingHostFileFails) {
  // The host file was never created, so the move must fail.
  auto stored = container_->MoveInNoReplace((tmp_.path() / "none").string(), "/downloads", "a");
  EXPECT_FALSE(stored);
}

}  // namespace
}  // namespace velvane::daemon
