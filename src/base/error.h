// Errors as values.
//
// An Error carries its full text (built exactly as the user or the log will see
// it), the errors it wraps, an optional sentinel identity and an optional typed
// payload. Result<T> is std::expected<T, Error>; Status is Result<void>.
//
// Errors are immutable and cheap to copy (one shared pointer). Sentinels are
// created once (usually as function-local statics) and compared by identity:
// Is(err, sentinel) walks every wrapped cause, including both causes of a
// "%w: %w" double wrap, so a distinguished error is found through any depth.
//
// Errorf formats with {} placeholders; every Error argument is printed as its
// text and recorded as a wrapped cause. This is how a module writes its texts:
//   return Errorf("paths: 创建目录 {} 失败: {}", dir, err);
//
// Nothing in here throws across module boundaries; library exceptions are
// caught at the edge and turned into Errors.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace velquora::base {

class Error {
 public:
  // A plain error with the given text and no cause.
  explicit Error(std::string text);

  // A sentinel: an error whose identity is what Is() compares. Create it once
  // and hand out copies; two sentinels with equal text are still different.
  static Error Sentinel(std::string text);

  // An error with this text that wraps the given causes.
  static Error Wrapping(std::string text, std::vector<Error> causes);

  // An error that is `sentinel` (Is() finds it) but has its own text and
  // causes, for distinguished errors that need a longer message.
  static Error Marked(const Error& sentinel, std::string text, std::vector<Error> causes = {});

  // Attaches a typed payload; As<T>() finds it through any wrapping.
  template <typename T>
  Error WithPayload(T value) const {
    return WithPayloadErased(std::type_index(typeid(T)),
                             std::make_shared<const T>(std::move(value)));
  }

  const std::string& text() const { return rep_->text; }
  const std::vector<Error>& causes() const { return rep_->causes; }

  // True when this error or any error it wraps is `sentinel`.
  bool Is(const Error& sentinel) const;

  // The first payload of type T found depth-first, or nullptr.
  template <typename T>
  const T* As() const {
    return static_cast<const T*>(FindPayload(std::type_index(typeid(T))));
  }

  // The error's own identity, shared by copies.
  bool SameAs(const Error& other) const { return rep_ == other.rep_; }

 private:
  struct Rep {
    std::string text;
    std::vector<Error> causes;
    const void* identity = nullptr;  // points at the sentinel's own Rep, or null
    std::type_index payload_type = std::type_index(typeid(void));
    std::shared_ptr<const void> payload;
  };
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  Error WithPayloadErased(std::type_index type, std::shared_ptr<const void> payload) const;
  const void* FindPayload(std::type_index type) const;

  std::shared_ptr<const Rep> rep_;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline Status Ok() { return {}; }

inline bool Is(const Error& err, const Error& sentinel) { return err.Is(sentinel); }

template <typename T>
const T* As(const Error& err) {
  return err.As<T>();
}

namespace detail {
inline void CollectCauses(std::vector<Error>&) {}
template <typename A, typename... Rest>
void CollectCauses(std::vector<Error>& out, const A& a, const Rest&... rest) {
  if constexpr (std::is_same_v<std::decay_t<A>, Error>) out.push_back(a);
  CollectCauses(out, rest...);
}
}  // namespace detail

}  // namespace velquora::base

template <>
struct fmt::formatter<velquora::base::Error> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const velquora::base::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.text(), ctx);
  }
};

namespace velquora::base {

// Formats the text with fmt and wraps every Error argument.
template <typename... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  std::vector<Error> causes;
  detail::CollectCauses(causes, args...);
  std::string text = fmt::format(f, std::forward<Args>(args)...);
  if (causes.empty()) return Error(std::move(text));
  return Error::Wrapping(std::move(text), std::move(causes));
}

// Same, but the result is also identified as `sentinel`.
template <typename... Args>
Error MarkedErrorf(const Error& sentinel, fmt::format_string<Args...> f, Args&&... args) {
  std::vector<Error> causes;
  detail::CollectCauses(causes, args...);
  return Error::Marked(sentinel, fmt::format(f, std::forward<Args>(args)...), std::move(causes));
}

// Cancellation and deadline sentinels, shared by Context and everything that
// reports why an operation stopped.
const Error& Canceled();          // "context canceled"
const Error& DeadlineExceeded();  // "context deadline exceeded"

// A system error code as reported by the operating system (errno on POSIX,
// GetLastError on Windows). Platform code attaches it as a payload.
struct SysError {
  int code = 0;
  bool windows = false;  // code is a Win32 error code rather than errno
};

// Does-not-exist, reported by file reads; tests with Is(err, NotExist()).
const Error& NotExist();

}  // namespace velquora::base
