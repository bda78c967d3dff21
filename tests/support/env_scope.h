// Sets (or, with nullopt, unsets) an environment variable for the scope and
// puts the old value back at its end. POSIX tests only.
#pragma once

#include <stdlib.h>

#include <optional>
#include <string>

namespace velquora::testing {

class EnvScope {
 public:
  EnvScope(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    Apply(value);
  }
  ~EnvScope() { Apply(old_); }
  EnvScope(const EnvScope&) = delete;
  EnvScope& operator=(const EnvScope&) = delete;

 private:
  void Apply(const std::optional<std::string>& v) {
    if (v) {
      setenv(name_, v->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace velquora::testing
