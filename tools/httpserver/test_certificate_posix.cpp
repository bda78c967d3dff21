// Throwaway self-signed certificates for TLS tests (OpenSSL).
#include <arpa/inet.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>

#include "httpserver/http_server.h"

namespace velquora::httpserver {
namespace {

std::string OpenSSLError(const char* what) {
  char buf[256] = {0};
  ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
  return std::string(what) + ": " + buf;
}

bool IsIPAddress(const std::string& s) {
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

std::string Bio(std::function<int(BIO*)> write) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (write(bio.get()) != 1) return "";
  char* data = nullptr;
  // data points into the BIO's own buffer, with no terminator to rely on, so the text is copied by
  // length before bio frees it.
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

}  // namespace

base::Result<TestCertificate> GenerateTestCertificate(const std::filesystem::path& dir,
                                                      const std::vector<std::string>& names) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  if (!key) return base::Fail(base::Error("httpserver: " + OpenSSLError("generate key")));
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), static_cast<long>(std::time(nullptr)));
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  std::string cn = names.empty() ? "test" : names.front();
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);

  std::string san;
  for (const auto& n : names) {
    if (!san.empty()) san += ",";
    san += (IsIPAddress(n) ? "IP:" : "DNS:") + n;
  }
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  struct Ext {
    int nid;
    std::string value;
  };
  std::vector<Ext> exts = {{NID_basic_constraints, "critical,CA:TRUE"},
                           {NID_key_usage, "critical,digitalSignature,keyCertSign"},
                           {NID_ext_key_usage, "serverAuth"}};
  if (!san.empty()) exts.push_back({NID_subject_alt_name, san});
  for (const auto& e : exts) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, e.nid, e.value.c_str());
    if (!ext) return base::Fail(base::Error("httpserver: " + OpenSSLError("certificate extension")));
    X509_add_ext(cert.get(), ext, -1);
    X509_EXTENSION_free(ext);
  }
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0)
    return base::Fail(base::Error("httpserver: " + OpenSSLError("sign certificate")));

  TestCertificate out;
  out.cert_pem = Bio([&](BIO* b) { return PEM_write_bio_X509(b, cert.get()); });
  char hashed[32];
  std::snprintf(hashed, sizeof hashed, "%08lx.0",
                X509_NAME_hash_ex(X509_get_subject_name(cert.get()), nullptr, nullptr, nullptr));
  out.hashed_name = hashed;
  std::string key_pem = Bio([&](BIO* b) {
    return PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
  out.cert_file = dir / "cert.pem";
  out.key_file = dir / "key.pem";
  for (const auto& [path, data] : {std::pair{out.cert_file, out.cert_pem}, std::pair{out.key_file, key_pem}}) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return base::Fail(base::Errorf("httpserver: write {}: cannot open", path.string()));
    bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
    ok = std::fclose(f) == 0 && ok;
    if (!ok) return base::Fail(base::Errorf("httpserver: write {} failed", path.string()));
  }
  return out;
}

}  // namespace velquora::httpserver
