/*
 * Exercises the crypto functions with known answers, round trips and malformed input. Binary test
 * data is written as hex and converted by Unhex, so the GCM tests also depend on HexDecode. The
 * GCM vectors feed two tests: one seals and opens each vector, the other starts from a message
 * that opens and spoils one input per case. Several tests compare whole error texts, so rewording
 * a message in the library means changing it here too.
 */
#include "crypto/crypto.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace velquora::crypto {
namespace {

// A bad literal is recorded as a non-fatal failure and becomes an empty string, so the calling
// test keeps running. ASSERT_TRUE can't be used here because it needs a function returning void.
std::string Unhex(std::string_view hex) {
  auto r = HexDecode(hex);
  EXPECT_TRUE(r.has_value()) << hex;
  return r.value_or("");
}

TEST(SHA256Test, StandardVectors) {
  struct Case {
    std::string input;
    const char* digest;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      // Binary input with embedded zero bytes must hash every byte.
      {std::string("\0\0\0", 3), "709e80c88487a2411e1ee4dfb9f22a861492d20c4765150c0c794abd70f8147c"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HexEncode(SHA256(c.input)), c.digest) << "input size " << c.input.size();
  }
}

// Test vectors: the AES-256 cases published with the GCM mode's definition.
struct GcmVector {
  const char* name;
  const char* key;
  const char* nonce;
  const char* plaintext;
  const char* aad;
  const char* ciphertext;
  // Sealed messages are the ciphertext followed by the tag, so the tests join these two hex
  // strings before comparing or decoding.
  const char* tag;
};

// AnyFlippedBitFailsToOpen takes entry 2 by index, because it needs both ciphertext and associated
// data to spoil, so add new entries after it. That entry has 60 bytes of plaintext, which also
// covers a last block that is only partly filled.
const GcmVector kGcmVectors[] = {
    {"empty", "0000000000000000000000000000000000000000000000000000000000000000",
     "000000000000000000000000", "", "", "", "530f8afbc74536b9a963b4f1c4cb738b"},
    {"one block", "0000000000000000000000000000000000000000000000000000000000000000",
     "000000000000000000000000", "00000000000000000000000000000000", "",
     "cea7403d4d606b6e074ec5d3baf39d18", "d0d1c8a799996bf0265b98b5d48ab919"},
    {"with aad", "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308",
     "cafebabefacedbaddecaf888",
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
     "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b39",
     "feedfacedeadbeeffeedfacedeadbeefabaddad2",
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
     "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662",
     "76fc6ece0f4e1768cddf8853bb2d551b"},
};

TEST(AESGCMTest, StandardVectorsSealAndOpen) {
  for (const auto& v : kGcmVectors) {
    SCOPED_TRACE(v.name);
    std::string key = Unhex(v.key), nonce = Unhex(v.nonce), plain = Unhex(v.plaintext),
                aad = Unhex(v.aad);
    auto sealed = AESGCMSeal(key, nonce, plain, aad);
    // Must be fatal, since the next line dereferences the result. The streamed error() is
    // evaluated only when the assertion fails.
    ASSERT_TRUE(sealed.has_value()) << sealed.error().text();
    EXPECT_EQ(HexEncode(*sealed), std::string(v.ciphertext) + v.tag);

    // For the "empty" vector the sealed form is just the 16 tag bytes, which the Windows backend
    // opens on a separate path.
    auto opened = AESGCMOpen(key, nonce, *sealed, aad);
    ASSERT_TRUE(opened.has_value()) << opened.error().text();
    EXPECT_EQ(*opened, plain);
  }
}

TEST(AESGCMTest, AnyFlippedBitFailsToOpen) {
  const GcmVector& v = kGcmVectors[2];
  const std::string key = Unhex(v.key), nonce = Unhex(v.nonce), aad = Unhex(v.aad);
  const std::string sealed = Unhex(std::string(v.ciphertext) + v.tag);
  // Proves the unspoiled message opens; without this, the rejections below could pass for an
  // unrelated reason.
  ASSERT_TRUE(AESGCMOpen(key, nonce, sealed, aad).has_value());

  // Takes the string by value, so the original stays intact for the other cases. Flipping bit 3 of
  // the last tag byte turns 0x1b into 0x13.
  auto flip = [](std::string s, size_t byte, int bit) {
    s[byte] = static_cast<char>(s[byte] ^ (1 << bit));
    return s;
  };
  // The sealed message is 60 + 16 = 76 bytes, so the last ciphertext byte is at 76 - 16 - 1 = 59.
  // "truncated" leaves 75 bytes, whose last 16 are then read as a shifted tag, and "tag only"
  // leaves no ciphertext at all.
  struct Case {
    const char* what;
    std::string key, nonce, sealed, aad;
  } cases[] = {
      {"ciphertext first byte", key, nonce, flip(sealed, 0, 0), aad},
      {"ciphertext last byte", key, nonce, flip(sealed, sealed.size() - kGCMTagSize - 1, 7), aad},
      {"tag", key, nonce, flip(sealed, sealed.size() - 1, 3), aad},
      {"associated data", key, nonce, sealed, flip(aad, 5, 1)},
      {"missing associated data", key, nonce, sealed, ""},
      {"nonce", key, flip(nonce, 11, 0), sealed, aad},
      {"key", flip(key, 31, 6), nonce, sealed, aad},
      {"truncated", key, nonce, sealed.substr(0, sealed.size() - 1), aad},
      {"tag only", key, nonce, sealed.substr(sealed.size() - kGCMTagSize), aad},
  };
  for (const auto& c : cases) {
    auto r = AESGCMOpen(c.key, c.nonce, c.sealed, c.aad);
    ASSERT_FALSE(r.has_value()) << c.what;
    // Each case keeps valid key and nonce sizes and at least 16 sealed bytes, so it gets past the
    // argument checks and has to fail in authentication, with the same text whichever input was
    // changed.
    EXPECT_EQ(r.error().text(), "crypto: 消息认证失败") << c.what;
  }
}

TEST(AESGCMTest, RejectsMalformedArguments) {
  const std::string key(32, 'k'), nonce(12, 'n');
  // Each row breaks one rule; the 20-byte sealed values are long enough for a tag, so there only
  // the key or nonce can be at fault.
  struct Case {
    const char* what;
    std::string key, nonce, sealed;
  } cases[] = {
      {"short key", std::string(16, 'k'), nonce, std::string(20, 's')},
      {"long key", std::string(33, 'k'), nonce, std::string(20, 's')},
      {"short nonce", key, std::string(8, 'n'), std::string(20, 's')},
      {"sealed shorter than tag", key, nonce, std::string(15, 's')},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(AESGCMOpen(c.key, c.nonce, c.sealed).has_value()) << c.what;
    // The 15-byte row has a valid key and nonce, so sealing with them would succeed; only the
    // other rows apply to AESGCMSeal.
    if (c.sealed.size() >= kGCMTagSize) {
      EXPECT_FALSE(AESGCMSeal(c.key, c.nonce, "x").has_value()) << c.what;
    }
  }
}

TEST(AESGCMTest, RoundTripsBinaryAndLargeInput) {
  auto key = RandomBytes(kAESKeySize);
  auto nonce = RandomBytes(kGCMNonceSize);
  ASSERT_TRUE(key && nonce);
  std::string plain;
  // The length is 1048583 bytes, 7 more than a multiple of 16, so the last block is partial. Since
  // 31 is odd, the low byte runs through all 256 values before repeating.
  for (int i = 0; i < (1 << 20) + 7; ++i) plain += static_cast<char>(i * 31);
  // The explicit length keeps the leading zero byte; built from the bare literal, the associated
  // data would be empty.
  auto sealed = AESGCMSeal(*key, *nonce, plain, std::string("\0aad", 4));
  ASSERT_TRUE(sealed.has_value());
  EXPECT_EQ(sealed->size(), plain.size() + kGCMTagSize);
  auto opened = AESGCMOpen(*key, *nonce, *sealed, std::string("\0aad", 4));
  ASSERT_TRUE(opened.has_value());
  // Compares with == inside EXPECT_TRUE so that a mismatch doesn't print two megabyte-sized
  // strings.
  EXPECT_TRUE(*opened == plain);
}

TEST(RandomBytesTest, GivesRequestedLengthAndDistinctValues) {
  EXPECT_EQ(RandomBytes(0).value(), "");
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    auto r = RandomBytes(24);
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->size(), 24u);
    seen.insert(*r);
  }
  // The set drops duplicates, so eight entries mean eight different draws; a chance repeat among
  // 24-byte values is negligible.
  EXPECT_EQ(seen.size(), 8u);
}

TEST(Base64Test, EncodesAndDecodesStandardForms) {
  struct Case {
    std::string plain;
    const char* encoded;
  } cases[] = {
      {"", ""},           {"f", "Zg=="},          {"fo", "Zm8="},
      {"foo", "Zm9v"},    {"foob", "Zm9vYg=="},   {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xfb\xff\xbf", 3), "+/+/"},
      {std::string("\0\0", 2), "AAA="},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.plain), c.encoded);
    auto d = Base64Decode(c.encoded);
    ASSERT_TRUE(d.has_value()) << c.encoded << ": " << d.error().text();
    EXPECT_EQ(*d, c.plain) << c.encoded;
  }

  std::string all;
  // 256 bytes are 85 groups of three plus one, so this round trip also ends in "==" padding.
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  EXPECT_EQ(Base64Decode(Base64Encode(all)).value(), all);
}

TEST(Base64Test, SkipsLineBreaksFromWrappingEncoders) {
  EXPECT_EQ(Base64Decode("Zm9v\r\nYmFy\n").value(), "foobar");
  // The break falls inside a group of four symbols, so the decoder has to carry its partial state
  // across it.
  EXPECT_EQ(Base64Decode("Zm\n9vYg==").value(), "foob");
}

TEST(Base64Test, RejectsMalformedInput) {
  // "Zh==" would yield the same byte as "Zg==", 0x66, if its unused low bits were ignored;
  // rejecting it keeps one encoding per value.
  const char* bad[] = {
      "Zg",          // missing padding
      "Zg=",         // incomplete padding
      "Zm9vY",       // dangling symbol
      "Z===",        // padding too early
      "====",        //
      "Zm9v=",       // padding after a full quantum
      "Zg==Zg==",    // data after padding
      "Zg==\nZg==",  //
      "Zg=a",        // symbol after padding
      "Zh==",        // non-zero unused bits (one byte)
      "Zm9=",        // non-zero unused bits (two bytes)
      "Zm9v YmFy",   // space
      "Zm9v\tYmFy",  // tab
      "Zm9v-_8=",    // URL alphabet
      "Zm9v\xc3\xa9", // non-ASCII
      " Zm9v",       // callers trim; the decoder does not
  };
  for (const char* text : bad) {
    auto r = Base64Decode(text);
    EXPECT_FALSE(r.has_value()) << "accepted: " << text << " -> " << HexEncode(r.value_or(""));
  }
  // Offsets count from zero in the raw text, so the space after "Zm9v" is at 4.
  EXPECT_EQ(Base64Decode("Zm9v YmFy").error().text(), "crypto: Base64 数据在第 4 字节处非法");
}

TEST(HexTest, EncodesLowerCaseAndDecodesEitherCase) {
  EXPECT_EQ(HexEncode(std::string("\x00\x01\xab\xff", 4)), "0001abff");
  EXPECT_EQ(HexEncode(""), "");
  struct Case {
    const char* text;
    std::string bytes;
  } good[] = {
      {"", ""},
      {"00ff", std::string("\x00\xff", 2)},
      {"DEADbeef", "\xde\xad\xbe\xef"},
  };
  for (const auto& c : good) EXPECT_EQ(HexDecode(c.text).value(), c.bytes) << c.text;
}

TEST(HexTest, RejectsMalformedInput) {
  // Characters are checked before the length, so "abc" reaches the odd-length error only because
  // all three are valid digits.
  struct Case {
    const char* text;
    const char* error;
  } bad[] = {
      {"abc", "crypto: 十六进制文本长度为奇数"},
      {"0g", "crypto: 十六进制文本第 1 字节是非法字符 0x67"},
      {"zz00", "crypto: 十六进制文本第 0 字节是非法字符 0x7A"},
      {"00 0", "crypto: 十六进制文本第 2 字节是非法字符 0x20"},
      {"0x00", "crypto: 十六进制文本第 1 字节是非法字符 0x78"},
  };
  for (const auto& c : bad) {
    auto r = HexDecode(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().text(), c.error) << c.text;
  }
}

}  // namespace
}  // namespace velquora::crypto
