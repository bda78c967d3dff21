#include "net/system_trust_posix.h"

#include <dirent.h>

#include <cctype>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace velquora::net::detail {
namespace {

std::string DefaultPath(const char* env, const char* built_in) {
  const char* v = std::getenv(env);
  return v != nullptr ? v : built_in;
}

// c_rehash's names: eight hex digits of the subject's hash, a dot, a number.
bool IsHashedName(std::string_view name) {
  auto dot = name.find('.');
  if (dot != 8 || name.size() == dot + 1) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    auto c = static_cast<unsigned char>(name[i]);
    if (i < 8 && !std::isxdigit(c)) return false;
    if (i > 8 && !std::isdigit(c)) return false;
  }
  return true;
}

// Whether any directory of an OpenSSL directory list holds a hashed entry.
bool HoldsHashedCertificates(const std::string& dirs) {
  for (size_t start = 0; start <= dirs.size();) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    if (DIR* d = dir.empty() ? nullptr : opendir(dir.c_str())) {
      bool found = false;
      while (dirent* e = readdir(d)) {
        if (IsHashedName(e->d_name)) {
          found = true;
          break;
        }
      }
      closedir(d);
      if (found) return true;
    }
    start = end + 1;
  }
  return false;
}

X509_STORE* Load(const std::string& dir, const std::string& file) {
  X509_STORE* store = X509_STORE_new();
  if (store == nullptr) return nullptr;
  // As libcurl sets them on the stores it makes itself.
  X509_STORE_set_flags(store, X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
  if (HoldsHashedCertificates(dir)) {
    X509_STORE_load_path(store, dir.c_str());
  } else {
    X509_STORE_load_file(store, file.c_str());
  }
  return store;
}

}  // namespace

X509_STORE* SystemTrust() {
  static std::mutex mu;
  static std::map<std::string, X509_STORE*>* stores = new std::map<std::string, X509_STORE*>();
  const std::string dir = DefaultPath(X509_get_default_cert_dir_env(), X509_get_default_cert_dir());
  const std::string file = DefaultPath(X509_get_default_cert_file_env(), X509_get_default_cert_file());
  std::lock_guard lock(mu);
  X509_STORE*& store = (*stores)[dir + '\n' + file];
  if (store == nullptr) store = Load(dir, file);
  return store;
}

}  // namespace velquora::net::detail
