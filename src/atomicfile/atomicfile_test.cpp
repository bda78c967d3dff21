/*
 * Checks writing, reading, removing and byte-order-mark stripping through the public calls, with
 * each file test working on real files in its own TempDir. Writes are judged by the destination's
 * bytes and, in several tests, by a directory listing as well, since a leftover temporary shows up
 * only there. The failure tests also check that the error text starts with the failed step and
 * that existing files keep their content.
 */
#include "atomicfile/atomicfile.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/utf8_path.h"
#include "support/temp_dir.h"

namespace velquora::atomicfile {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using velquora::base::PathUTF8;
using velquora::testing::ReadFileOrEmpty;
using velquora::testing::TempDir;
using velquora::testing::WriteFileRaw;

// Directory iteration order is unspecified, so the names are sorted to compare equal to a fixed
// list. Subdirectories are listed by name but not entered.
std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(PathUTF8(e.path().filename()));
  std::sort(out.begin(), out.end());
  return out;
}

TEST(WriteTest, CreatesMissingDirectoriesAndWritesExactBytes) {
  TempDir tmp;
  const fs::path dest = tmp / "a" / "b" / "state.json";
  // The explicit length of 11 keeps the embedded NUL, which would otherwise end the string after 7
  // characters. NUL, 0xFF and CRLF would expose C-string or text-mode handling.
  const std::string data("{\"k\":1}\0\xff\r\n", 11);
  ASSERT_TRUE(Write(PathUTF8(dest), data, 0600).has_value());
  EXPECT_EQ(ReadFileOrEmpty(dest), data);
  EXPECT_EQ(Names(dest.parent_path()), std::vector<std::string>{"state.json"});
}

TEST(WriteTest, ReplacesExistingContentAndLeavesNoTemporaryFile) {
  TempDir tmp;
  const fs::path dest = tmp / "config.yaml";
  WriteFileRaw(dest, std::string(100000, 'o'));  // longer than the new content
  ASSERT_TRUE(Write(PathUTF8(dest), "new", 0600).has_value());
  EXPECT_EQ(ReadFileOrEmpty(dest), "new");
  EXPECT_EQ(Names(tmp.path()), std::vector<std::string>{"config.yaml"});
}

TEST(WriteTest, HandlesNonAsciiPaths) {
  TempDir tmp;
  const fs::path dest = tmp.path() / fs::path(u8"数据") / fs::path(u8"设置 1.json");
  ASSERT_TRUE(Write(PathUTF8(dest), "x", 0600).has_value());
  EXPECT_EQ(ReadFileOrEmpty(dest), "x");
  EXPECT_EQ(Read(PathUTF8(dest)).value(), "x");
  EXPECT_TRUE(Remove(PathUTF8(dest)).has_value());
  EXPECT_FALSE(fs::exists(dest));
}

#ifndef _WIN32
TEST(WriteTest, ResultHasTheGivenPermissionBits) {
  TempDir tmp;
  for (int perm : {0600, 0644, 0755}) {
    // std::to_string prints decimal, so 0600, 0644 and 0755 give the files f384, f420 and f493.
    const fs::path dest = tmp / ("f" + std::to_string(perm));
    WriteFileRaw(dest, "old");
    fs::permissions(dest, fs::perms::all);  // the old file's bits must not leak through
    ASSERT_TRUE(Write(PathUTF8(dest), "x", perm).has_value());
    EXPECT_EQ(static_cast<int>(fs::status(dest).permissions() & fs::perms::mask), perm);
  }
}
#endif

TEST(WriteFromTest, ProducerSeesATemporaryFileNamedAfterTheDestination) {
  TempDir tmp;
  const fs::path dest = tmp / "config.yaml";
  std::vector<std::string> during;
  auto st = WriteFrom(
      PathUTF8(dest),
      [&](Writer& w) -> base::Status {
        // The listing is taken before the first piece is written. Exactly one entry, with the
        // temporary's name, means the temporary sits beside a destination that does not exist yet.
        during = Names(tmp.path());
        if (auto s = w.Write("part one, "); !s) return s;
        return w.Write("part two");
      },
      0600);
  ASSERT_TRUE(st.has_value()) << st.error().text();
  EXPECT_EQ(ReadFileOrEmpty(dest), "part one, part two");
  ASSERT_EQ(during.size(), 1u);
  const std::string prefix = "config.yaml.tmp-";
  ASSERT_THAT(during[0], StartsWith(prefix));
  const std::string digits = during[0].substr(prefix.size());
  // The suffix must be one to ten decimal digits; the crash test expects a look-alike with eleven
  // digits to survive RemoveStaleTemps.
  EXPECT_TRUE(!digits.empty() && digits.size() <= 10 &&
              digits.find_first_not_of("0123456789") == std::string::npos)
      << during[0];
}

TEST(WriteFromTest, ProducerFailureKeepsTheOldFileAndCleansUp) {
  TempDir tmp;
  const fs::path dest = tmp / "nodes.json";
  WriteFileRaw(dest, "old content");
  static const base::Error kBoom = base::Error::Sentinel("boom");
  auto st = WriteFrom(
      PathUTF8(dest),
      [](Writer& w) -> base::Status {
        (void)w.Write("half of the new con");
        // Failing after a partial write matters: the old content can survive only if the
        // destination was not written in place.
        return base::Fail(kBoom);
      },
      0600);
  ASSERT_FALSE(st.has_value());
  // The step is put in front of the producer's own text, and base::Is must still find kBoom behind
  // that prefix.
  EXPECT_EQ(st.error().text(), "写入临时文件: boom");
  EXPECT_TRUE(base::Is(st.error(), kBoom));
  EXPECT_EQ(ReadFileOrEmpty(dest), "old content");
  EXPECT_EQ(Names(tmp.path()), std::vector<std::string>{"nodes.json"});
}

TEST(WriteTest, FailuresNameTheStepAndTouchNothing) {
  TempDir tmp;
  WriteFileRaw(tmp / "plain", "i am a file");
  fs::create_directories(tmp / "dir" / "sub");
  WriteFileRaw(tmp / "dir" / "sub" / "keep", "k");

  // The two cases fail at opposite ends of a write: creating the parent folder stops at a plain
  // file, while the rename onto a non-empty directory is refused only once the temporary exists.
  struct Case {
    const char* what;
    fs::path dest;
    std::string prefix;
    fs::path inspect;  // folder that must hold no temporary file afterwards
  } cases[] = {
      {"parent is a file", tmp / "plain" / "x.json", "创建目录 " + PathUTF8(tmp / "plain") + ": ",
       tmp.path()},
      {"destination is a directory", tmp / "dir" / "sub", "改名到 " + PathUTF8(tmp / "dir" / "sub") + ": ",
       tmp / "dir"},
  };
  for (const auto& c : cases) {
    auto st = Write(PathUTF8(c.dest), "data", 0600);
    ASSERT_FALSE(st.has_value()) << c.what;
    EXPECT_THAT(st.error().text(), StartsWith(c.prefix)) << c.what;
    EXPECT_FALSE(base::Is(st.error(), base::NotExist())) << c.what;
    for (const auto& name : Names(c.inspect)) {
      EXPECT_THAT(name, ::testing::Not(HasSubstr(".tmp-"))) << c.what;
    }
  }
  EXPECT_EQ(ReadFileOrEmpty(tmp / "plain"), "i am a file");
  EXPECT_EQ(ReadFileOrEmpty(tmp / "dir" / "sub" / "keep"), "k");
}

TEST(ReadTest, ReturnsContentOrDoesNotExist) {
  TempDir tmp;
  WriteFileRaw(tmp / "x", std::string("a\0b", 3));
  EXPECT_EQ(Read(PathUTF8(tmp / "x")).value(), std::string("a\0b", 3));
  WriteFileRaw(tmp / "empty", "");
  // An empty file is a success with an empty string, distinct from the NotExist error that a
  // missing file or missing parent folder gives below.
  EXPECT_EQ(Read(PathUTF8(tmp / "empty")).value(), "");

  for (const fs::path& missing : {tmp / "nope", tmp / "no-dir" / "nope"}) {
    auto r = Read(PathUTF8(missing));
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(base::Is(r.error(), base::NotExist())) << r.error().text();
    EXPECT_THAT(r.error().text(), HasSubstr(PathUTF8(missing)));
  }

  // The directory does exist, so reading it must fail with something other than NotExist.
  auto dir = Read(tmp.str());
  ASSERT_FALSE(dir.has_value());
  EXPECT_FALSE(base::Is(dir.error(), base::NotExist()));
}

TEST(RemoveTest, DeletesAndTreatsMissingAsSuccess) {
  TempDir tmp;
  WriteFileRaw(tmp / "x", "x");
  EXPECT_TRUE(Remove(PathUTF8(tmp / "x")).has_value());
  EXPECT_FALSE(fs::exists(tmp / "x"));
  EXPECT_TRUE(Remove(PathUTF8(tmp / "x")).has_value());
  EXPECT_TRUE(Remove(PathUTF8(tmp / "no-dir" / "x")).has_value());

  fs::create_directories(tmp / "d" / "child");
  // Remove does not recurse: a non-empty directory is refused and its child stays.
  EXPECT_FALSE(Remove(PathUTF8(tmp / "d")).has_value());
  EXPECT_TRUE(fs::exists(tmp / "d" / "child"));
}

// At most one mark is stripped, and only when all three bytes lead the text: two bytes alone stay,
// a trailing mark stays, and a doubled mark loses just the first.
TEST(StripBOMTest, RemovesOnlyALeadingMark) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"\xEF\xBB\xBF{\"a\":1}", "{\"a\":1}"},
      {"\xEF\xBB\xBF", ""},
      {"\xEF\xBB", "\xEF\xBB"},
      {"{}\xEF\xBB\xBF", "{}\xEF\xBB\xBF"},
      {"\xEF\xBB\xBF\xEF\xBB\xBF{}", "\xEF\xBB\xBF{}"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(StripBOM(c.in), c.out);
}

}  // namespace
}  // namespace velquora::atomicfile
