#include "bundle/bundle.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <filesystem>
#include <map>

#include "platform/known_folders.h"
#include "platform/process.h"
#include "support/temp_dir.h"

namespace velquora::bundle {
namespace {

namespace fs = std::filesystem;
using testing::ReadFileOrEmpty;
using testing::TempDir;
using testing::WriteFileRaw;

// Makes a gzip member with the same window bits setting that the extractor reads.
std::string Gzip(const std::string& data) {
  z_stream zs{};
  deflateInit2(&zs, 9, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // compressBound allows for zlib's own shorter wrapper. The 64 extra bytes make room for the gzip
  // header and trailer, so one deflate call with Z_FINISH can complete the stream.
  std::string out(compressBound(static_cast<uLong>(data.size())) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// Find hands out views into the map's strings, so an entry must not be changed while an extraction
// is using it. The tests change entries only between calls.
class MapFiles : public EmbeddedFiles {
 public:
  // std::less<> lets find() take the string_view as it is, without building a std::string for the
  // lookup.
  std::map<std::string, std::string, std::less<>> files;
  std::optional<std::string_view> Find(std::string_view name) const override {
    auto it = files.find(name);
    if (it == files.end()) return std::nullopt;
    return std::string_view(it->second);
  }
};

class BundleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core_ = platform::CoreExeName();
    payload_.files[core_ + ".gz"] = Gzip(std::string(100000, 'c') + "core");
    payload_.files["geoip.metadb.gz"] = Gzip("geoip-data");
  }
  // Spells the stamp out by hand, so that an error in ExpectedStamp shows up instead of being
  // repeated here. It reads the payload sizes at the time of the call and therefore follows a test
  // that swaps the payload.
  std::string Stamp() {
    return "v=0.6.4 " + core_ + "=" + std::to_string(payload_.files[core_ + ".gz"].size()) +
           " geoip.metadb=" + std::to_string(payload_.files["geoip.metadb.gz"].size());
  }
  fs::path Target(const std::string& name) { return dir_ / name; }

  TempDir dir_;
  MapFiles payload_;
  std::string core_;
};

TEST_F(BundleTest, FirstStartExtractsBothFilesAndStampSecondStartDoesNothing) {
  {
    // The inner block ends this capture before the second run, whose own capture must not see the
    // start message.
    logging::CaptureForTest cap;
    ASSERT_TRUE(ExtractFrom(payload_, dir_.str(), "0.6.4"));
    EXPECT_TRUE(cap.Contains("正在释放随包资源"));
  }
  EXPECT_EQ(ReadFileOrEmpty(Target(core_)), std::string(100000, 'c') + "core");
  EXPECT_EQ(ReadFileOrEmpty(Target("geoip.metadb")), "geoip-data");
  EXPECT_EQ(ReadFileOrEmpty(Target(".bundle")), Stamp());
#ifndef _WIN32
  EXPECT_EQ(fs::status(Target(core_)).permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_EQ(fs::status(Target("geoip.metadb")).permissions() & fs::perms::all, fs::perms(0644));
#endif

  // An unchanged write time shows that the second run did not rewrite the core, which equal
  // content could not prove.
  auto before = fs::last_write_time(Target(core_));
  logging::CaptureForTest cap;
  ASSERT_TRUE(ExtractFrom(payload_, dir_.str(), "0.6.4"));
  EXPECT_FALSE(cap.Contains("正在释放随包资源"));
  EXPECT_EQ(fs::last_write_time(Target(core_)), before);
}

// Each case starts from a complete extraction, applies one change and tells from the start message
// whether the next run extracted. In the last case substr(7) cuts "v=0.6.4" off the stamp, so the
// version is the only difference.
TEST_F(BundleTest, StampComparisonAndReextractionTriggers) {
  struct Case {
    const char* name;
    std::function<void()> prepare;
    bool extracts;
  } cases[] = {
      {"stamp with line end and spaces", [&] { WriteFileRaw(Target(".bundle"), "  " + Stamp() + "\r\n"); }, false},
      {"empty database", [&] { WriteFileRaw(Target("geoip.metadb"), ""); }, true},
      {"missing core", [&] { fs::remove(Target(core_)); }, true},
      {"missing stamp", [&] { fs::remove(Target(".bundle")); }, true},
      {"other version", [&] { WriteFileRaw(Target(".bundle"), "v=0.6.3" + Stamp().substr(7)); }, true},
  };
  for (auto& c : cases) {
    // Also repairs what the case before left behind, so the cases do not depend on their order.
    ASSERT_TRUE(ExtractFrom(payload_, dir_.str(), "0.6.4"));
    c.prepare();
    logging::CaptureForTest cap;
    ASSERT_TRUE(ExtractFrom(payload_, dir_.str(), "0.6.4")) << c.name;
    EXPECT_EQ(cap.Contains("正在释放随包资源"), c.extracts) << c.name;
    // Holds in each case, whether the run rewrote the database or rightly left it alone.
    EXPECT_EQ(ReadFileOrEmpty(Target("geoip.metadb")), "geoip-data") << c.name;
  }
}

// A start killed during extraction leaves the temporaries of both targets;
// the next start removes them once they are stale, even when the stamp
// says there is nothing to extract, and leaves young ones and other names.
TEST_F(BundleTest, StartSweepsStaleTemporariesOfAnInterruptedExtraction) {
  ASSERT_TRUE(ExtractFrom(payload_, dir_.str(), "0.6.4"));
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
  const std::vector<std::string> stale = {core_ + ".tmp-3141592653", "geoip.metadb.tmp-27182818",
                                          "config.yaml.tmp-1"};
  const std::vector<std::string> kept = {"geoip.metadb.tmp-42", "notes.tmp-x", "core.log"};
  for (const auto& n : stale) {
    WriteFileRaw(Target(n), std::string(4096, 'x'));
    fs::last_write_time(Target(n), old);
  }
  for (const auto& n : kept) WriteFileRaw(Target(n), "y");
  fs::last_write_time(Target("notes.tmp-x"), old);

  logging::CaptureForTest cap;
  ASSERT_TRUE(ExtractFrom(payload_, dir_.str(), "0.6.4"));
  EXPECT_FALSE(cap.Contains("正在释放随包资源"));
  EXPECT_TRUE(cap.Contains("已清理中断释放留下的临时文件"));
  for (const auto& n : stale) EXPECT_FALSE(fs::exists(Target(n))) << n;
  for (const auto& n : kept) EXPECT_TRUE(fs::exists(Target(n))) << n;
  EXPECT_EQ(ReadFileOrEmpty(Target(core_)), std::string(100000, 'c') + "core");
}

// Removes the second file of the table, not the first. If the check ran entry by entry during
// extraction, the core would already be on disk when the error came.
TEST_F(BundleTest, MissingPayloadIsDistinguished) {
  payload_.files.erase("geoip.metadb.gz");
  auto st = ExtractFrom(payload_, dir_.str(), "0.6.4");
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), ErrPayloadMissing()));
  EXPECT_EQ(st.error().text(),
            "bundle: exe 内未嵌入随包资源: 缺少 geoip.metadb.gz（是否漏跑了 scripts/build？）");
  EXPECT_FALSE(fs::exists(Target(core_)));  // nothing extracted before the check
}

TEST_F(BundleTest, DamagedPayloadNeverReplacesAFile) {
  std::string gz = payload_.files["geoip.metadb.gz"];
  // The last 8 bytes are the CRC and then the length, 4 bytes each, so the sixth byte from the end
  // lies in the CRC. The compressed data stays intact and all of it inflates; only the trailer
  // check can refuse it.
  gz[gz.size() - 6] ^= 0x55;  // corrupt the CRC in the trailer
  payload_.files["geoip.metadb.gz"] = gz;

  // No existing file: the extraction fails and no stamp is written.
  auto st = ExtractFrom(payload_, dir_.str(), "0.6.4");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text().rfind("bundle: 释放 geoip.metadb 失败: ", 0), 0u) << st.error().text();
  EXPECT_FALSE(fs::exists(Target("geoip.metadb")));
  // The core came first and was extracted, but without a stamp the next run starts over with both
  // files.
  EXPECT_FALSE(fs::exists(Target(".bundle")));

  // An existing file is kept with a warning, and the stamp is written.
  WriteFileRaw(Target("geoip.metadb"), "older-db");
  logging::CaptureForTest cap;
  ASSERT_TRUE(ExtractFrom(payload_, dir_.str(), "0.6.4"));
  EXPECT_TRUE(cap.Contains("释放失败，沿用已有文件"));
  EXPECT_EQ(ReadFileOrEmpty(Target("geoip.metadb")), "older-db");
  EXPECT_TRUE(fs::exists(Target(".bundle")));
  // A refused replacement must not leave its temporary file behind.
  for (auto& e : fs::directory_iterator(dir_.path())) {
    EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos);
  }

  // The text is 32 bytes, above the minimum of 18, so it is the magic bytes that fail. ExtractOne
  // reports this before it opens the target, which is why the message names the embedded file and
  // not the target as above.
  payload_.files["geoip.metadb.gz"] = "not gzip at all, but long enough";
  fs::remove(Target(".bundle"));
  fs::remove(Target("geoip.metadb"));
  st = ExtractFrom(payload_, dir_.str(), "0.6.4");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text().rfind("bundle: geoip.metadb.gz 解压失败: ", 0), 0u) << st.error().text();
}

// Passes only when the build really embedded both files. The stamp on disk must equal the one
// computed beforehand, which ties Extract to the built-in set.
TEST(BuiltInPayload, IsEmbeddedAndExtracts) {
  auto stamp = ExpectedStamp(BuiltIn(), "0.6.4");
  ASSERT_TRUE(stamp) << stamp.error().text();
  TempDir dir;
  ASSERT_TRUE(Extract(dir.str(), "0.6.4"));
  EXPECT_GT(fs::file_size(dir / platform::CoreExeName()), 0u);
  EXPECT_GT(fs::file_size(dir / "geoip.metadb"), 0u);
  EXPECT_EQ(ReadFileOrEmpty(dir / ".bundle"), *stamp);
}

}  // namespace
}  // namespace velquora::bundle

#ifndef _WIN32
namespace velquora::bundle {
namespace {

// On Linux a running executable can be replaced by rename; the running copy
// keeps its old image and the new file takes the name.
TEST_F(BundleTest, CoreRunningDuringReextractionIsReplaced) {
  ASSERT_TRUE(ExtractFrom(BuiltIn(), dir_.str(), "0.6.4"));
  platform::ProcessOptions launch;
  launch.exe = (dir_ / core_).string();
  launch.args = {"-d", dir_.str(), "-f", (dir_ / "missing.yaml").string()};
  launch.output = platform::ProcessOptions::Output::Null;
  auto running = platform::StartProcess(launch);
  ASSERT_TRUE(running);
  fs::remove(Target(".bundle"));
  logging::CaptureForTest cap;
  ASSERT_TRUE(ExtractFrom(BuiltIn(), dir_.str(), "0.6.4"));
  EXPECT_TRUE(cap.Contains("已释放 file=" + core_));
  EXPECT_TRUE(fs::exists(Target(".bundle")));
  (void)(*running)->Kill();
  (void)(*running)->Wait();
}

}  // namespace
}  // namespace velquora::bundle
#endif

#ifdef _WIN32
#include <windows.h>

namespace velquora::bundle {
namespace {

// A running core.exe is opened without delete sharing, so the rename that
// would replace it is refused: the old file stays, the database is still
// extracted and the stamp is written.
TEST_F(BundleTest, CoreHeldOpenDuringReextractionIsKept) {
  ASSERT_TRUE(ExtractFrom(payload_, dir_.str(), "0.6.4"));
  // Sharing only reads leaves out FILE_SHARE_DELETE, which Windows requires of open handles before
  // a file can be replaced by a rename.
  HANDLE held = CreateFileW(Target(core_).wstring().c_str(), GENERIC_READ | GENERIC_EXECUTE,
                            FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  // The new payloads have other compressed sizes, so the expected stamp changes and the run
  // extracts without the old stamp being removed.
  payload_.files[core_ + ".gz"] = Gzip("a newer core");
  payload_.files["geoip.metadb.gz"] = Gzip("a newer database");

  logging::CaptureForTest cap;
  auto st = ExtractFrom(payload_, dir_.str(), "0.6.4");
  // Closed before the first assertion on the result, since a failing ASSERT leaves the test at
  // once and the open handle would hinder the removal of the directory.
  CloseHandle(held);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_TRUE(cap.Contains("释放失败，沿用已有文件 file=" + core_));
  EXPECT_TRUE(cap.Contains("已释放 file=geoip.metadb"));
  EXPECT_EQ(ReadFileOrEmpty(Target(core_)), std::string(100000, 'c') + "core");
  EXPECT_EQ(ReadFileOrEmpty(Target("geoip.metadb")), "a newer database");
  // Stamp() now counts the new payload sizes, so the stamp describes the new payload although the
  // old core was kept.
  EXPECT_EQ(ReadFileOrEmpty(Target(".bundle")), Stamp());
  for (auto& e : fs::directory_iterator(dir_.path())) {
    EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos);
  }
}

}  // namespace
}  // namespace velquora::bundle
#endif
