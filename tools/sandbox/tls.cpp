#include "sandbox/tls.h"

#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "atomicfile/atomicfile.h"
#include "crypto/crypto.h"

namespace velquora::sandbox {

namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

base::Error SSLError(const char* what) {
  char buf[256] = {0};
  ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
  return base::Errorf("sandbox: {}: {}", what, buf);
}

std::string ToPEM(const std::function<int(BIO*)>& write) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (write(bio.get()) != 1) return "";
  char* data = nullptr;
  // The pointer leads into the BIO's own memory, so the bytes are copied into the string before
  // bio is freed.
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

base::Result<Cert> ReadCert(const std::filesystem::path& p) {
  auto text = atomicfile::Read(p.string());
  if (!text) return base::Fail(text.error());
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(text->data(), static_cast<int>(text->size())),
                                                BIO_free);
  Cert c(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
  if (!c) return base::Fail(SSLError("读取证书"));
  return c;
}

// Whether cert's ECDSA signature by signer_key has both of its numbers as
// wide as the key. One signature in about 128 has r or s with a leading zero
// byte; it is valid, but Wine's certificate chain check refuses it as not
// matching, so a Windows client under Wine would distrust the sandbox now and
// then. The sandbox therefore makes and keeps only full-width signatures.
// Any other kind of signature is taken as it is.
bool FullWidthSignature(const X509* cert, const EVP_PKEY* signer_key) {
  if (EVP_PKEY_get_base_id(signer_key) != EVP_PKEY_EC) return true;
  const ASN1_BIT_STRING* sig = nullptr;
  X509_get0_signature(&sig, nullptr, cert);
  if (sig == nullptr) return false;
  const unsigned char* der = sig->data;
  std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> ecdsa(d2i_ECDSA_SIG(nullptr, &der, sig->length),
                                                              ECDSA_SIG_free);
  if (!ecdsa) return false;
  const BIGNUM* r = nullptr;
  const BIGNUM* s = nullptr;
  ECDSA_SIG_get0(ecdsa.get(), &r, &s);
  const int width = (EVP_PKEY_get_bits(signer_key) + 7) / 8;
  return BN_num_bytes(r) == width && BN_num_bytes(s) == width;
}

// A certificate for `key`, signed by issuer_key under issuer (itself when
// issuer is null), valid from an hour ago for `days`, with a full-width
// signature.
base::Result<Cert> MakeCert(EVP_PKEY* key, const std::string& cn, X509* issuer, EVP_PKEY* issuer_key,
                            int days, const std::vector<std::pair<int, std::string>>& exts) {
  Cert cert(X509_new(), X509_free);
  X509_set_version(cert.get(), 2);
  auto serial = crypto::RandomBytes(8);
  if (!serial) return base::Fail(serial.error());
  BIGNUM* bn = BN_bin2bn(reinterpret_cast<const unsigned char*>(serial->data()), 8, nullptr);
  BN_set_bit(bn, 62);  // positive and never zero
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), static_cast<long>(days) * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>("Velquora Sandbox"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, signer, cert.get(), nullptr, nullptr, 0);
  for (const auto& [nid, value] : exts) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (!ext) return base::Fail(SSLError("证书扩展"));
    X509_add_ext(cert.get(), ext, -1);
    X509_EXTENSION_free(ext);
  }
  // Each signature is drawn afresh, so a narrow one is simply made again.
  for (int tries = 0; tries < 64; ++tries) {
    if (X509_sign(cert.get(), issuer_key, EVP_sha256()) == 0) return base::Fail(SSLError("签名证书"));
    if (FullWidthSignature(cert.get(), issuer_key)) return cert;
  }
  return base::Fail(base::Error("sandbox: 签名证书: 没有得到完整宽度的签名"));
}

// The names the server certificate answers to.
constexpr char kServerNames[] = "IP:127.0.0.1,DNS:127.0.0.1,DNS:localhost";

// Whether the certificate names 127.0.0.1 as a DNS name as well (older
// sandboxes made it with the IP entry only).
bool NamesAddressAsDNS(X509* cert) {
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  if (names == nullptr) return false;
  bool found = false;
  for (int i = 0; i < sk_GENERAL_NAME_num(names) && !found; ++i) {
    const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
    if (n->type != GEN_DNS) continue;
    const auto* data = ASN1_STRING_get0_data(n->d.dNSName);
    found = std::string_view(reinterpret_cast<const char*>(data), ASN1_STRING_length(n->d.dNSName)) ==
            "127.0.0.1";
  }
  GENERAL_NAMES_free(names);
  return found;
}

// True when the files exist, the server certificate chains to the CA, names
// the address as a DNS name too and has more than a day left, and both
// signatures are full width.
bool Usable(const TLSFiles& f) {
  auto ca = ReadCert(f.ca_file);
  auto server = ReadCert(f.cert_file);
  if (!ca || !server || !std::filesystem::exists(f.key_file)) return false;
  if (!NamesAddressAsDNS(server->get())) return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> ca_key(X509_get_pubkey(ca->get()), EVP_PKEY_free);
  if (!ca_key || X509_verify(server->get(), ca_key.get()) != 1) return false;
  if (!FullWidthSignature(ca->get(), ca_key.get()) || !FullWidthSignature(server->get(), ca_key.get())) {
    return false;
  }
  time_t soon = std::time(nullptr) + 24 * 3600;
  return X509_cmp_time(X509_get0_notAfter(server->get()), &soon) > 0;
}

}  // namespace

base::Result<TLSFiles> EnsureCertificates(const std::filesystem::path& dir) {
  TLSFiles f{dir / "ca.pem", dir / "server.pem", dir / "server.key"};
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return base::Fail(base::Errorf("sandbox: 无法创建目录 {}: {}", dir.string(), ec.message()));
  if (Usable(f)) return f;

  // The CA is kept when it is still good, so clients that trust it need
  // nothing new; its key stays beside it for that. One whose self-signature
  // is narrow is not good: a client under Wine refuses it.
  std::filesystem::path ca_key_file = dir / "ca.key";
  Key ca_key(nullptr, EVP_PKEY_free);
  Cert ca(nullptr, X509_free);
  if (auto old = ReadCert(f.ca_file); old) {
    if (auto text = atomicfile::Read(ca_key_file.string()); text) {
      std::unique_ptr<BIO, decltype(&BIO_free)> bio(
          BIO_new_mem_buf(text->data(), static_cast<int>(text->size())), BIO_free);
      ca_key.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
      time_t soon = std::time(nullptr) + 30 * 24 * 3600;
      if (ca_key && X509_check_private_key(old->get(), ca_key.get()) == 1 &&
          X509_cmp_time(X509_get0_notAfter(old->get()), &soon) > 0 &&
          FullWidthSignature(old->get(), ca_key.get())) {
        ca = std::move(*old);
      }
    }
  }
  if (!ca) {
    ca_key.reset(EVP_EC_gen("P-256"));
    if (!ca_key) return base::Fail(SSLError("生成 CA 密钥"));
    auto made = MakeCert(ca_key.get(), "Velquora Sandbox CA", nullptr, ca_key.get(), 3650,
                         {{NID_basic_constraints, "critical,CA:TRUE,pathlen:0"},
                          {NID_key_usage, "critical,keyCertSign,cRLSign"},
                          {NID_subject_key_identifier, "hash"}});
    if (!made) return base::Fail(made.error());
    ca = std::move(*made);
  }
  Key key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  if (!key) return base::Fail(SSLError("生成服务器密钥"));
  auto server = MakeCert(key.get(), "127.0.0.1", ca.get(), ca_key.get(), 825,
                         {{NID_basic_constraints, "critical,CA:FALSE"},
                          {NID_key_usage, "critical,digitalSignature"},
                          {NID_ext_key_usage, "serverAuth"},
                          // Wine's WinHTTP matches the host name only against
                          // DNS names, so the address is one of those too.
                          {NID_subject_alt_name, kServerNames},
                          {NID_authority_key_identifier, "keyid:always"}});
  if (!server) return base::Fail(server.error());

  std::string ca_pem = ToPEM([&](BIO* b) { return PEM_write_bio_X509(b, ca.get()); });
  std::string server_pem = ToPEM([&](BIO* b) { return PEM_write_bio_X509(b, server->get()); });
  auto key_pem = [](EVP_PKEY* k) {
    return ToPEM([&](BIO* b) { return PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr); });
  };
  struct Out {
    std::filesystem::path path;
    std::string data;
    int perm;
  };
  for (const Out& o : {Out{ca_key_file, key_pem(ca_key.get()), 0600}, Out{f.ca_file, ca_pem, 0644},
                       Out{f.key_file, key_pem(key.get()), 0600},
                       Out{f.cert_file, server_pem + ca_pem, 0644}}) {
    if (auto s = atomicfile::Write(o.path.string(), o.data, o.perm); !s) return base::Fail(s.error());
  }
  return f;
}

}  // namespace velquora::sandbox
