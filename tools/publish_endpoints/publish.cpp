/*
 * Turns a payload JSON into a sealed distribution file, as a function and as a command line. Run
 * collects the options, finds the key, fills in the time stamp and reads the payload, then leaves
 * sealing and self-check to Publish and writes the text out. Exit status 2 means unusable
 * arguments or no key, 1 a failure while reading, sealing or writing, and 0 success or a request
 * for help.
 */
#include "publish_endpoints/publish.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>

#include "atomicfile/atomicfile.h"
#include "base/trim.h"
#include "endpoint/distribution.h"

namespace velquora::publish_endpoints {

base::Result<std::string> Publish(std::string_view payload_json, const Options& options) {
  if (base::IsBlank(options.key_text)) return base::Fail(base::Error("publish: 没有给出密钥"));
  endpoint::DerivedKey key = endpoint::DeriveKey(options.key_text, options.fingerprint);
  auto file = endpoint::SealDistribution(payload_json, key.key, options.issued_at);
  if (!file) return base::Fail(file.error());
  // Parses the sealed text again with the same key, so a payload that seals well but has no usable
  // panel host fails here and not at the client.
  auto check = endpoint::ParseDistribution(*file, key.key);
  if (!check) return base::Fail(base::Errorf("publish: 自检失败: {}", check.error().message));
  return file;
}

namespace {

const char kUsage[] =
    "用法: publish_endpoints --key-file 路径 [--fingerprint 十六进制] [--issued-at 秒]\n"
    "                         [--in 载荷.json] [--out 输出文件]\n"
    "密钥也可以放在环境变量 VQ_ENDPOINT_KEY 里。\n";

base::Result<std::string> ReadAll(std::istream& s) {
  std::ostringstream buf;
  // Empty input gives an empty string: the failbit set by inserting nothing lands on buf, not on
  // s.
  buf << s.rdbuf();
  if (s.bad()) return base::Fail(base::Error("读取失败"));
  return buf.str();
}

base::Result<std::string> ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return base::Fail(base::Errorf("无法打开 {}", path));
  return ReadAll(f);
}

}  // namespace

int Run(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
        std::ostream& err) {
  std::string key_file, in_path, out_path;
  Options opts;
  bool stamp_given = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Takes the next argument as the option's value and moves i past it, whatever it looks like:
    // "--in --out" reads a file named "--out". False when no argument is left.
    auto value = [&](std::string& dst) {
      if (i + 1 >= args.size()) return false;
      dst = args[++i];
      return true;
    };
    std::string stamp;
    bool ok = true;
    if (a == "--key-file") {
      ok = value(key_file);
    } else if (a == "--fingerprint") {
      ok = value(opts.fingerprint);
    } else if (a == "--in") {
      ok = value(in_path);
    } else if (a == "--out") {
      ok = value(out_path);
    } else if (a == "--issued-at") {
      ok = value(stamp);
      char* end = nullptr;
      long long n = ok ? std::strtoll(stamp.c_str(), &end, 10) : 0;
      // The whole text must be a number: "7" passes, "12x" leaves end at 'x', and "-1" fails the
      // range check.
      ok = ok && !stamp.empty() && end && *end == '\0' && n >= 0;
      opts.issued_at = n;
      // A separate flag, so that an explicit stamp of 0 is kept and not replaced by the clock.
      stamp_given = true;
    } else if (a == "-h" || a == "--help") {
      out << kUsage;
      return 0;
    } else {
      ok = false;
    }
    if (!ok) {
      // a still refers to the option itself, even after value() has moved i on to its value.
      err << "参数无效: " << a << "\n" << kUsage;
      return 2;
    }
  }

  // A key file takes precedence: once one is named the environment is not consulted, even if the
  // file turns out blank.
  if (!key_file.empty()) {
    auto key = ReadFile(key_file);
    if (!key) {
      err << "读取密钥失败: " << key.error().text() << "\n";
      return 1;
    }
    // Trimmed because key files usually end in a newline, which would otherwise become part of the
    // key text.
    opts.key_text = base::TrimSpaceCopy(*key);
  } else if (const char* env = std::getenv("VQ_ENDPOINT_KEY")) {
    opts.key_text = base::TrimSpaceCopy(env);
  }
  // Checked before the payload is read, so a missing key is reported without waiting on standard
  // input.
  if (opts.key_text.empty()) {
    err << "没有密钥：请用 --key-file 或环境变量 VQ_ENDPOINT_KEY 给出\n" << kUsage;
    return 2;
  }
  if (!stamp_given) {
    opts.issued_at = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  }

  // Called only for its verdict on the fingerprint; the derived key is dropped.
  if (endpoint::DeriveKey("", opts.fingerprint).fingerprint_error) {
    // The client drops such a fingerprint too (and logs it); refusing here
    // would leave no way to serve such a build, so warn and do the same.
    err << "警告: 签名指纹不是合法十六进制，按未绑定指纹加密\n";
  }

  auto payload = in_path.empty() || in_path == "-" ? ReadAll(in) : ReadFile(in_path);
  if (!payload) {
    err << "读取载荷失败: " << payload.error().text() << "\n";
    return 1;
  }
  auto file = Publish(*payload, opts);
  if (!file) {
    err << file.error().text() << "\n";
    return 1;
  }
  std::string text = *file + "\n";
  if (out_path.empty() || out_path == "-") {
    out << text;
    return out.good() ? 0 : 1;
  }
  if (auto s = atomicfile::Write(out_path, text, 0644); !s) {
    err << "写入失败: " << s.error().text() << "\n";
    return 1;
  }
  return 0;
}

}  // namespace velquora::publish_endpoints
