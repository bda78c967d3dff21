#include "bundle/bundle.h"

#include <zlib.h>

#include <filesystem>

#include "atomicfile/atomicfile.h"
#include "base/ascii.h"
#include "base/utf8_path.h"
#include "platform/known_folders.h"
#include "platform/path.h"

namespace velquora::bundle {

using base::Error;
using base::Errorf;
using base::Fail;
using base::Status;

namespace {

constexpr char kStampName[] = ".bundle";

// Size of a regular file, or 0 when it is missing or unreadable.
uintmax_t FileSize(const std::string& path) {
  std::error_code ec;
  auto p = base::UTF8Path(path);
  if (!std::filesystem::is_regular_file(p, ec)) return 0;
  auto n = std::filesystem::file_size(p, ec);
  return ec ? 0 : n;
}

Error MissingPayload(const std::string& name) {
  return Errorf("{}: 缺少 {}（是否漏跑了 scripts/build？）", ErrPayloadMissing(), name);
}

// Streams the gzip member through inflate into the writer. Any decoder error,
// including a bad trailer checksum or length, fails the write.
Status Gunzip(std::string_view gz, atomicfile::Writer& out) {
  z_stream zs{};
  // Adding 16 to the window bits makes zlib expect a gzip header and trailer in place of its own
  // format, and so check the CRC and length at the end.
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return Fail(Error("zlib: init failed"));
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  zs.avail_in = static_cast<uInt>(gz.size());
  std::string buf(256 * 1024, '\0');
  int rc = Z_OK;
  Status st;
  while (rc != Z_STREAM_END) {
    zs.next_out = reinterpret_cast<Bytef*>(buf.data());
    zs.avail_out = static_cast<uInt>(buf.size());
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      std::string msg = zs.msg ? zs.msg : "stream error";
      // The output buffer is empty at each call, so Z_BUF_ERROR here means that the input ran out
      // before the end of the stream.
      if (rc == Z_BUF_ERROR) msg = "unexpected EOF";
      inflateEnd(&zs);
      return Fail(Error("gzip: " + msg));
    }
    size_t produced = buf.size() - zs.avail_out;
    if (produced) {
      st = out.Write(std::string_view(buf.data(), produced));
      if (!st) {
        inflateEnd(&zs);
        return st;
      }
    }
  }
  inflateEnd(&zs);
  return base::Ok();
}

bool LooksLikeGzip(std::string_view data) {
  // The smallest gzip member has a 10-byte header and an 8-byte trailer, hence 18. The bytes
  // tested are the gzip magic and the deflate method.
  return data.size() >= 18 && static_cast<unsigned char>(data[0]) == 0x1f &&
         static_cast<unsigned char>(data[1]) == 0x8b && data[2] == 8;
}

Status ExtractOne(const EmbeddedFiles& files, const PayloadEntry& e, const std::string& dir,
                  const logging::Logger& log) {
  auto data = files.Find(e.embedded);
  if (!data) return Fail(MissingPayload(e.embedded));
  if (!LooksLikeGzip(*data)) {
    return Fail(Errorf("bundle: {} 解压失败: {}", e.embedded, Error("gzip: invalid header")));
  }
  std::string target = platform::JoinPath(dir, e.target);
  Status st = atomicfile::WriteFrom(
      target, [&](atomicfile::Writer& w) { return Gunzip(*data, w); }, e.perm);
  if (!st) {
    // A failed replacement is tolerated when a target with content is already there. It counts as
    // success, so ExtractFrom goes on to the next entry and writes the stamp. A missing embedded
    // file or a wrong header has returned an error before this point, whatever is on disk.
    if (FileSize(target) > 0) {
      log.Warn("释放失败，沿用已有文件", {{"file", e.target}, {"err", st.error()}});
      return base::Ok();
    }
    return Fail(Errorf("bundle: 释放 {} 失败: {}", e.target, st.error()));
  }
  log.Info("已释放", {{"file", e.target}});
  return base::Ok();
}

}  // namespace

const Error& ErrPayloadMissing() {
  static const Error e = Error::Sentinel("bundle: exe 内未嵌入随包资源");
  return e;
}

std::vector<PayloadEntry> PayloadTable() {
  std::string core = platform::CoreExeName();
  return {
      {core + ".gz", core, 0755},
      {"geoip.metadb.gz", "geoip.metadb", 0644},
  };
}

// The sizes are those of the compressed files, so nothing is inflated to build the stamp. With
// version 0.6.4 and a database of 30 compressed bytes it starts with "v=0.6.4" and ends with
// "geoip.metadb=30".
base::Result<std::string> ExpectedStamp(const EmbeddedFiles& files, const std::string& version) {
  std::string stamp = "v=" + version;
  for (const auto& e : PayloadTable()) {
    auto data = files.Find(e.embedded);
    if (!data) return Fail(MissingPayload(e.embedded));
    stamp += " " + e.target + "=" + std::to_string(data->size());
  }
  return stamp;
}

Status ExtractFrom(const EmbeddedFiles& files, const std::string& dir, const std::string& version,
                   std::optional<logging::Logger> logger) {
  logging::Logger log = logger ? std::move(*logger) : logging::Default();
  // A start killed while it extracted leaves the half-written core and
  // database behind as temporaries, each up to the core's size. Every start
  // clears the stale ones, as the store does in the data directory; a young
  // one may belong to a write still running and stays until a later start.
  if (int removed = atomicfile::RemoveStaleTemps(dir); removed > 0) {
    log.Info("已清理中断释放留下的临时文件", {{"count", removed}});
  }
  auto expected = ExpectedStamp(files, version);
  if (!expected) return Fail(expected.error());

  std::string stamp_path = platform::JoinPath(dir, kStampName);
  if (auto current = atomicfile::Read(stamp_path); current && base::TrimASCII(*current) == *expected) {
    bool all_present = true;
    for (const auto& e : PayloadTable()) {
      all_present = all_present && FileSize(platform::JoinPath(dir, e.target)) > 0;
    }
    if (all_present) return base::Ok();
  }

  log.Info("正在释放随包资源", {{"dir", dir}});
  for (const auto& e : PayloadTable()) {
    if (Status st = ExtractOne(files, e, dir, log); !st) return st;
  }
  if (Status st = atomicfile::Write(stamp_path, *expected, 0644); !st) {
    log.Warn("写入释放印记失败，下次启动会重复释放", {{"err", st.error()}});
  }
  return base::Ok();
}

Status Extract(const std::string& dir, const std::string& version,
               std::optional<logging::Logger> log) {
  return ExtractFrom(BuiltIn(), dir, version, std::move(log));
}

}  // namespace velquora::bundle
