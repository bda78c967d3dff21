// Standard Base64 (RFC 4648 alphabet, padded) and lower-case hex.
//
// Base64 decoding is strict: the length must be a multiple of four after line
// breaks are dropped, padding may only end the text, and the bits that the
// padding leaves unused must be zero, so that every byte sequence has exactly
// one accepted encoding. Line breaks (CR, LF) are skipped, because encoders
// that wrap long output insert them; every other character outside the
// alphabet is rejected.
#include <array>
#include <cstdint>

#include "crypto/crypto.h"
#include "base/trim.h"

namespace velquora::crypto {
namespace {

constexpr char kB64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int8_t, 256> MakeB64Table() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kB64Alphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr std::array<int8_t, 256> kB64Table = MakeB64Table();

base::Error IllegalBase64(size_t offset) {
  return base::Errorf("crypto: Base64 数据在第 {} 字节处非法", offset);
}

}  // namespace

std::string Base64Encode(std::string_view data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  auto byte = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(data[k])); };
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += kB64Alphabet[v >> 18 & 63];
    out += kB64Alphabet[v >> 12 & 63];
    out += kB64Alphabet[v >> 6 & 63];
    out += kB64Alphabet[v & 63];
  }
  size_t rest = data.size() - i;
  if (rest == 1) {
    uint32_t v = byte(i) << 16;
    out += kB64Alphabet[v >> 18 & 63];
    out += kB64Alphabet[v >> 12 & 63];
    out += "==";
  } else if (rest == 2) {
    uint32_t v = byte(i) << 16 | byte(i + 1) << 8;
    out += kB64Alphabet[v >> 18 & 63];
    out += kB64Alphabet[v >> 12 & 63];
    out += kB64Alphabet[v >> 6 & 63];
    out += '=';
  }
  return out;
}

base::Result<std::string> Base64Decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  // Collects one quantum of four symbols, remembering where each came from so
  // that errors name the offending input offset.
  uint32_t acc = 0;
  int have = 0;       // symbols in the current quantum, padding included
  int pad = 0;        // '=' seen in the current quantum
  bool ended = false; // a padded quantum has been completed
  size_t pad_start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r' || c == '\n') continue;
    if (ended) return base::Fail(IllegalBase64(i));
    if (c == '=') {
      // Padding may only fill the third and fourth symbols of a quantum.
      if (have < 2) return base::Fail(IllegalBase64(i));
      if (pad == 0) pad_start = i;
      ++pad;
      ++have;
    } else {
      int8_t v = kB64Table[static_cast<unsigned char>(c)];
      if (v < 0 || pad > 0) return base::Fail(IllegalBase64(i));
      acc = acc << 6 | static_cast<uint32_t>(v);
      ++have;
    }
    if (have < 4) continue;
    if (pad == 0) {
      out += static_cast<char>(acc >> 16 & 0xFF);
      out += static_cast<char>(acc >> 8 & 0xFF);
      out += static_cast<char>(acc & 0xFF);
    } else if (pad == 1) {
      // Three symbols carry 18 bits: two bytes and two unused bits.
      if (acc & 0x3) return base::Fail(IllegalBase64(pad_start - 1));
      out += static_cast<char>(acc >> 10 & 0xFF);
      out += static_cast<char>(acc >> 2 & 0xFF);
      ended = true;
    } else {
      // Two symbols carry 12 bits: one byte and four unused bits.
      if (acc & 0xF) return base::Fail(IllegalBase64(pad_start - 1));
      out += static_cast<char>(acc >> 4 & 0xFF);
      ended = true;
    }
    acc = 0;
    have = 0;
    pad = 0;
  }
  if (have != 0) return base::Fail(IllegalBase64(text.size()));
  return out;
}

std::string HexEncode(std::string_view data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (unsigned char b : data) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0xF];
  }
  return out;
}

base::Result<std::string> HexDecode(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (base::HexDigitValue(text[i]) < 0) {
      return base::Fail(base::Errorf("crypto: 十六进制文本第 {} 字节是非法字符 0x{:02X}", i,
                                     static_cast<unsigned char>(text[i])));
    }
  }
  if (text.size() % 2 != 0) return base::Fail(base::Error("crypto: 十六进制文本长度为奇数"));
  std::string out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    out += static_cast<char>(base::HexDigitValue(text[i]) << 4 | base::HexDigitValue(text[i + 1]));
  }
  return out;
}

}  // namespace velquora::crypto
