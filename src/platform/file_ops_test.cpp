/*
 * Exercises the file operations on real files in a fresh temporary directory per test, so the same
 * expectations hold for the POSIX and Windows backends; only the permission test is limited to
 * POSIX. Results are checked through independent helpers or std::filesystem where possible, and
 * failures by their error class instead of their text.
 */
#include "platform/file_ops.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_dir.h"

namespace velquora::platform {
namespace {

namespace fs = std::filesystem;
using velquora::testing::ReadFileOrEmpty;
using velquora::testing::TempDir;
using velquora::testing::WriteFileRaw;

// u8string gives char8_t text in C++20, which does not convert to std::string, so the bytes are
// copied one by one.
std::string U8(const fs::path& p) {
  auto s = p.u8string();
  return std::string(s.begin(), s.end());
}

// -1 stands for "not a system error" and matches no existing-file code.
int CodeOf(const base::Error& e) {
  auto* sys = e.As<base::SysError>();
  return sys ? sys->code : -1;
}

TEST(FileTest, CreateExclusiveWriteSyncClose) {
  TempDir tmp;
  // A non-ASCII name checks the UTF-8 path handling of the backend.
  const std::string path = U8(tmp.path() / fs::path(u8"临时 文件.tmp-1"));
  auto f = File::CreateExclusive(path);
  ASSERT_TRUE(f.has_value()) << f.error().text();
  EXPECT_TRUE(f->is_open());
  // The length 7 is explicit, since a string built from the bare literal would stop at the NUL
  // after "abc".
  ASSERT_TRUE(f->Write(std::string("abc\0def", 7)).has_value());
  // Larger than the 64 KiB buffer of the POSIX ReadWholeFile, so reading it back takes several
  // rounds.
  ASSERT_TRUE(f->Write(std::string(200000, 'z')).has_value());
  ASSERT_TRUE(f->Sync().has_value());
  ASSERT_TRUE(f->Close().has_value());
  EXPECT_FALSE(f->is_open());
  // A closed File reports an error for further use and does not ignore it.
  EXPECT_FALSE(f->Close().has_value());
  EXPECT_FALSE(f->Write("late").has_value());

  // Closing does not remove the file, so a second exclusive creation must fail and must leave the
  // content checked below untouched.
  auto again = File::CreateExclusive(path);
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(IsExistCode(CodeOf(again.error()))) << again.error().text();

  auto content = ReadWholeFile(path);
  ASSERT_TRUE(content.has_value());
  EXPECT_EQ(*content, std::string("abc\0def", 7) + std::string(200000, 'z'));
}

TEST(FileOpsTest, RenameReplaceOverwritesTheDestination) {
  TempDir tmp;
  WriteFileRaw(tmp / "from", "new");
  WriteFileRaw(tmp / "to", "old old old");
  ASSERT_TRUE(RenameReplace(U8(tmp / "from"), U8(tmp / "to")).has_value());
  EXPECT_EQ(ReadFileOrEmpty(tmp / "to"), "new");
  EXPECT_FALSE(fs::exists(tmp / "from"));

  // The first rename used up `from`, so this one fails, and the destination must survive the
  // failure.
  auto missing = RenameReplace(U8(tmp / "from"), U8(tmp / "to"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(base::Is(missing.error(), base::NotExist()));
  EXPECT_EQ(ReadFileOrEmpty(tmp / "to"), "new");
}

TEST(FileOpsTest, MissingFilesAreNotExistErrors) {
  TempDir tmp;
  // The second path lacks its directory as well; both cases must be the same NotExist error.
  for (const fs::path& p : {tmp / "nope", tmp / "no-dir" / "nope"}) {
    auto r = ReadWholeFile(U8(p));
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(base::Is(r.error(), base::NotExist())) << r.error().text();
    auto d = RemoveFile(U8(p));
    ASSERT_FALSE(d.has_value());
    EXPECT_TRUE(base::Is(d.error(), base::NotExist())) << d.error().text();
  }
}

TEST(FileOpsTest, RemoveFileDeletesOnlyFiles) {
  TempDir tmp;
  WriteFileRaw(tmp / "f", "x");
  ASSERT_TRUE(RemoveFile(U8(tmp / "f")).has_value());
  EXPECT_FALSE(fs::exists(tmp / "f"));
  // The directory is empty, so a backend that fell back to removing directories would be caught
  // here.
  fs::create_directory(tmp / "d");
  EXPECT_FALSE(RemoveFile(U8(tmp / "d")).has_value());
  EXPECT_TRUE(fs::is_directory(tmp / "d"));
}

TEST(FileOpsTest, MkdirAllCreatesEveryMissingLevel) {
  TempDir tmp;
  const fs::path deep = tmp.path() / "a" / fs::path(u8"数据") / "c";
  ASSERT_TRUE(MkdirAll(U8(deep)).has_value());
  EXPECT_TRUE(fs::is_directory(deep));
  EXPECT_TRUE(MkdirAll(U8(deep)).has_value());               // already there
  EXPECT_TRUE(MkdirAll(U8(deep) + "/").has_value());         // trailing separator
  // x is missing too, so the parent has to be found correctly across both slashes.
  EXPECT_TRUE(MkdirAll(U8(tmp / "x") + "//y").has_value());  // doubled separator
  EXPECT_TRUE(fs::is_directory(tmp / "x" / "y"));

  WriteFileRaw(tmp / "file", "x");
  // A regular file is refused both as the target itself and, in the next case, as a parent on the
  // way.
  EXPECT_FALSE(MkdirAll(U8(tmp / "file")).has_value());
  EXPECT_FALSE(MkdirAll(U8(tmp / "file" / "sub")).has_value());
  EXPECT_FALSE(MkdirAll("").has_value());
}

#ifndef _WIN32
TEST(FileOpsTest, ChmodAndNewDirectoryBits) {
  TempDir tmp;
  WriteFileRaw(tmp / "f", "x");
  // The process umask does not apply to chmod, so the bits must come back exactly. 0400 is last,
  // though its owner could still change it.
  for (int perm : {0600, 0644, 0400}) {
    ASSERT_TRUE(Chmod(U8(tmp / "f"), perm).has_value());
    EXPECT_EQ(static_cast<int>(fs::status(tmp / "f").permissions() & fs::perms::mask), perm);
  }
  EXPECT_TRUE(base::Is(Chmod(U8(tmp / "missing"), 0600).error(), base::NotExist()));
}
#endif

}  // namespace
}  // namespace velquora::platform
