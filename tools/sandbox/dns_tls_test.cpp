// The DNS responder behind the remote-DNS relay, and the sandbox's CA.
#include <gtest/gtest.h>

#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <utility>

#include "sandbox/dns_responder.h"
#include "sandbox/relay.h"
#include "sandbox/test_curl.h"
#include "sandbox/tls.h"
#include "support/temp_dir.h"

namespace velquora::sandbox {
namespace {

// A query for `name` of `type` with ID 0x1234 and recursion desired.
std::string Query(const std::string& name, uint16_t type) {
  // The flags 0x0100 ask for recursion and the count announces one question. The length is passed
  // because the literal contains zero bytes.
  std::string q("\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 12);
  size_t start = 0;
  while (start <= name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    q.push_back(static_cast<char>(dot - start));
    q += name.substr(start, dot - start);
    start = dot + 1;
  }
  // The empty root label ends the name; type and class follow, high byte first.
  q.push_back('\0');
  q.push_back(static_cast<char>(type >> 8));
  q.push_back(static_cast<char>(type & 0xff));
  q.append("\x00\x01", 2);
  return q;
}

TEST(AnswerDNS, AnswersATypesEmptyOtherwiseAndFormErrOnGarbage) {
  // The malformed cases each break one rule: a header that announces a question but has none, a
  // 3-letter label with 2 letters left, a label of 64 where 63 is the limit, a set response bit in
  // 0x81, and a name that begins with a pointer byte, 0xC0.
  struct Case {
    const char* name;
    std::string query;
    int rcode;    // -1: no answer at all
    int answers;
  } cases[] = {
      {"A", Query("www.example.com", 1), 0, 1},
      {"AAAA", Query("www.example.com", 28), 0, 0},
      {"one byte", std::string("\x12", 1), -1, 0},
      {"header only", Query("a", 1).substr(0, 12), 1, 0},
      {"name runs off the end", Query("abc", 1).substr(0, 15), 1, 0},
      {"label too long", Query(std::string(64, 'a'), 1), 1, 0},
      {"a response, not a query", "\x12\x34\x81\x80" + Query("a", 1).substr(4), 1, 0},
      {"compressed question", std::string("\x12\x34\x01\x00\x00\x01\0\0\0\0\0\0\xC0\x0C\0\x01\0\x01", 18), 1, 0},
  };
  for (const auto& c : cases) {
    auto a = AnswerDNS(c.query);
    if (c.rcode < 0) {
      EXPECT_FALSE(a) << c.name;
      continue;
    }
    ASSERT_TRUE(a && a->size() >= 12) << c.name;
    EXPECT_EQ(a->substr(0, 2), "\x12\x34") << c.name;
    EXPECT_EQ(static_cast<uint8_t>((*a)[2]) & 0x80, 0x80) << c.name;
    // The low four bits hold the response code; the top bit of the same byte is a flag and is
    // masked off.
    EXPECT_EQ(static_cast<uint8_t>((*a)[3]) & 0x0f, c.rcode) << c.name;
    // Bytes 6 and 7 are the answer count, high byte first, so the low byte is enough for 0 or 1.
    EXPECT_EQ(static_cast<uint8_t>((*a)[7]), c.answers) << c.name;
    if (c.answers) {
      // The address is the last field of the only record, so it ends the message.
      EXPECT_EQ(a->substr(a->size() - 4), std::string("\x7f\0\0\x01", 4)) << c.name;
    }
  }
}

// The remote-DNS path end to end: SOCKS5 with user and password to the
// relay, CONNECT to the responder, one A query over TCP.
TEST(DNSRelay, AnswersAQueryThroughTheAuthenticatedRelay) {
  auto dns = DNSResponder::Start();
  ASSERT_TRUE(dns) << dns.error().text();
  RelayOptions ro;
  ro.user = "dnsuser";
  ro.password = "dnspass";
  auto relay = Relay::Start(ro);
  ASSERT_TRUE(relay);
  auto conn = DialFrom("", "127.0.0.1", (*relay)->port());
  ASSERT_TRUE(conn) << conn.error().text();
  int fd = conn->get();
  int never[2];
  ASSERT_EQ(::pipe(never), 0);
  auto send = [&](const std::string& s) { ASSERT_TRUE(WriteAll(fd, s.data(), s.size())); };
  auto recv = [&](size_t n) {
    std::string s(n, '\0');
    EXPECT_TRUE(ReadFull(fd, never[0], s.data(), n, 10000));
    return s;
  };
  send(std::string("\x05\x01\x02", 3));
  EXPECT_EQ(recv(2), std::string("\x05\x02", 2));
  send(std::string("\x01\x07") + "dnsuser" + "\x07" + "dnspass");
  EXPECT_EQ(recv(2), std::string("\x01\x00", 2));
  uint16_t port = (*dns)->port();
  send(std::string("\x05\x01\x00\x01\x7f\x00\x00\x01", 8) + static_cast<char>(port >> 8) +
       static_cast<char>(port & 0xff));
  EXPECT_EQ(recv(10).substr(0, 2), std::string("\x05\x00", 2));
  std::string q = Query("dns.example.org", 1);
  send(std::string(1, '\0') + static_cast<char>(q.size()) + q);
  std::string len = recv(2);
  std::string answer = recv(static_cast<uint8_t>(len[1]));
  EXPECT_EQ(answer.substr(answer.size() - 4), std::string("\x7f\0\0\x01", 4));
  EXPECT_EQ((*dns)->Answered(), 1u);
  ::close(never[0]);
  ::close(never[1]);
}

TEST(Certificates, MadeOnceKeptAcrossStartsAndTrustedOnlyThroughTheCA) {
  velquora::testing::TempDir dir;
  auto first = EnsureCertificates(dir / "st");
  ASSERT_TRUE(first) << first.error().text();
  std::string ca = velquora::testing::ReadFileOrEmpty(first->ca_file);
  std::string cert = velquora::testing::ReadFileOrEmpty(first->cert_file);
  auto perms = std::filesystem::status(first->key_file).permissions();
  EXPECT_EQ(perms & (std::filesystem::perms::group_all | std::filesystem::perms::others_all),
            std::filesystem::perms::none);

  auto again = EnsureCertificates(dir / "st");
  ASSERT_TRUE(again);
  EXPECT_EQ(velquora::testing::ReadFileOrEmpty(again->cert_file), cert);

  // A damaged server certificate is made again under the same CA.
  velquora::testing::WriteFileRaw(first->cert_file, "garbage");
  auto mended = EnsureCertificates(dir / "st");
  ASSERT_TRUE(mended);
  EXPECT_EQ(velquora::testing::ReadFileOrEmpty(mended->ca_file), ca);
  EXPECT_NE(velquora::testing::ReadFileOrEmpty(mended->cert_file), cert);

  // openssl verify: the server certificate chains to the CA for 127.0.0.1,
  // as an address and as a host name (Wine's WinHTTP matches the host only
  // against DNS names).
  for (const char* check : {"-verify_ip", "-verify_hostname"}) {
    platform::ProcessOptions po;
    po.exe = "/usr/bin/openssl";
    po.args = {"verify", "-CAfile", mended->ca_file.string(), check, "127.0.0.1",
               "-purpose", "sslserver", mended->cert_file.string()};
    auto r = platform::RunProcess(*base::Context::Background(), po);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->exit_code, 0) << check << ": " << r->output;
  }
}

using Cert = std::unique_ptr<X509, decltype(&X509_free)>;
using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

Cert ReadPEMCert(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                BIO_free);
  return Cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
}

std::string ToPEM(X509* cert) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_X509(bio.get(), cert);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

// The byte widths of r and s in a certificate's ECDSA signature; {0, 0} when
// it has none.
std::pair<int, int> SignatureWidths(X509* cert) {
  const ASN1_BIT_STRING* sig = nullptr;
  X509_get0_signature(&sig, nullptr, cert);
  if (sig == nullptr) return {0, 0};
  const unsigned char* der = sig->data;
  std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> ecdsa(d2i_ECDSA_SIG(nullptr, &der, sig->length),
                                                              ECDSA_SIG_free);
  if (!ecdsa) return {0, 0};
  const BIGNUM* r = nullptr;
  const BIGNUM* s = nullptr;
  ECDSA_SIG_get0(ecdsa.get(), &r, &s);
  return {BN_num_bytes(r), BN_num_bytes(s)};
}

// The same for the first certificate of a PEM file.
std::pair<int, int> SignatureWidths(const std::filesystem::path& pem) {
  Cert c = ReadPEMCert(velquora::testing::ReadFileOrEmpty(pem));
  return c ? SignatureWidths(c.get()) : std::pair<int, int>{0, 0};
}

const std::pair<int, int> kFullWidth = {32, 32};  // P-256

// About one ECDSA signature in 128 has r or s with a leading zero byte. Such
// a signature is valid, yet Wine's certificate chain check refuses it, and a
// Windows client under Wine then distrusted the sandbox (every HTTPS request
// failed with WinHTTP error 12157). The sandbox makes none of them; 300
// fresh starts make 600 signatures, of which a signer that did not see to it
// would get some narrow ones all but always.
TEST(Certificates, EverySignatureIsFullWidth) {
  velquora::testing::TempDir dir;
  for (int i = 0; i < 300; ++i) {
    auto f = EnsureCertificates(dir / std::to_string(i));
    ASSERT_TRUE(f) << f.error().text();
    ASSERT_EQ(SignatureWidths(f->ca_file), kFullWidth) << "CA of start " << i;
    ASSERT_EQ(SignatureWidths(f->cert_file), kFullWidth) << "server certificate of start " << i;
  }
}

// Files kept from an earlier start with a narrow signature are made again: a
// narrow server certificate under the same CA, a narrow CA as a new one.
TEST(Certificates, AKeptNarrowSignatureIsMadeAgain) {
  struct Case {
    const char* name;
    bool ca;  // the CA's own signature is made narrow, else the server's
  } cases[] = {{"server certificate", false}, {"CA", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    velquora::testing::TempDir dir;
    auto f = EnsureCertificates(dir / "st");
    ASSERT_TRUE(f) << f.error().text();
    std::string key_pem = velquora::testing::ReadFileOrEmpty(dir / "st" / "ca.key");
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())), BIO_free);
    Key ca_key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
    ASSERT_TRUE(ca_key);

    // The same certificate signed again by the same key until a signature
    // comes out narrow.
    const std::filesystem::path& file = c.ca ? f->ca_file : f->cert_file;
    std::string ca_pem = velquora::testing::ReadFileOrEmpty(f->ca_file);
    Cert cert = ReadPEMCert(velquora::testing::ReadFileOrEmpty(file));
    ASSERT_TRUE(cert);
    int tries = 0;
    do {
      ASSERT_GT(X509_sign(cert.get(), ca_key.get(), EVP_sha256()), 0);
    } while (SignatureWidths(cert.get()) == kFullWidth && ++tries < 5000);
    ASSERT_NE(SignatureWidths(cert.get()), kFullWidth);
    std::string narrow = ToPEM(cert.get());
    velquora::testing::WriteFileRaw(file, c.ca ? narrow : narrow + ca_pem);
    const std::string server_before = velquora::testing::ReadFileOrEmpty(f->cert_file);

    auto mended = EnsureCertificates(dir / "st");
    ASSERT_TRUE(mended) << mended.error().text();
    EXPECT_EQ(SignatureWidths(mended->ca_file), kFullWidth);
    EXPECT_EQ(SignatureWidths(mended->cert_file), kFullWidth);
    EXPECT_NE(velquora::testing::ReadFileOrEmpty(mended->cert_file), server_before);
    if (c.ca) {
      EXPECT_NE(velquora::testing::ReadFileOrEmpty(mended->ca_file), narrow);
    } else {
      EXPECT_EQ(velquora::testing::ReadFileOrEmpty(mended->ca_file), ca_pem) << "the CA should have been kept";
    }
  }
}

}  // namespace
}  // namespace velquora::sandbox
