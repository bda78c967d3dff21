/*
 * Builds immutable error records and searches the trees they form. Each factory fills a fresh Rep
 * and then shares it as const, so copies of an Error can point at one record. Is() and
 * FindPayload() look at the error itself first and then go depth-first through its causes.
 */
#include "base/error.h"

namespace velquora::base {

Error::Error(std::string text) {
  auto rep = std::make_shared<Rep>();
  rep->text = std::move(text);
  rep_ = std::move(rep);
}

Error Error::Sentinel(std::string text) {
  auto rep = std::make_shared<Rep>();
  rep->text = std::move(text);
  // The Rep's own address serves as the identity, which keeps two sentinels with equal text apart.
  rep->identity = rep.get();
  return Error(std::shared_ptr<const Rep>(std::move(rep)));
}

Error Error::Wrapping(std::string text, std::vector<Error> causes) {
  auto rep = std::make_shared<Rep>();
  rep->text = std::move(text);
  rep->causes = std::move(causes);
  return Error(std::shared_ptr<const Rep>(std::move(rep)));
}

Error Error::Marked(const Error& sentinel, std::string text, std::vector<Error> causes) {
  auto rep = std::make_shared<Rep>();
  rep->text = std::move(text);
  rep->causes = std::move(causes);
  // Copying the identity lets Is() match at this level, without listing the sentinel among the
  // causes.
  rep->identity = sentinel.rep_->identity;
  return Error(std::shared_ptr<const Rep>(std::move(rep)));
}

Error Error::WithPayloadErased(std::type_index type, std::shared_ptr<const void> payload) const {
  // The Rep may be shared, so a copy is changed instead. Text, causes and identity carry over, and
  // an earlier payload is replaced.
  auto rep = std::make_shared<Rep>(*rep_);
  rep->payload_type = type;
  rep->payload = std::move(payload);
  return Error(std::shared_ptr<const Rep>(std::move(rep)));
}

bool Error::Is(const Error& sentinel) const {
  // Errors without an identity are compared by Rep address, so a plain error matches itself and
  // its copies.
  const void* want = sentinel.rep_->identity ? sentinel.rep_->identity : sentinel.rep_.get();
  const void* mine = rep_->identity ? rep_->identity : rep_.get();
  if (mine == want) return true;
  for (const Error& c : rep_->causes) {
    if (c.Is(sentinel)) return true;
  }
  return false;
}

const void* Error::FindPayload(std::type_index type) const {
  if (rep_->payload && rep_->payload_type == type) return rep_->payload.get();
  for (const Error& c : rep_->causes) {
    if (const void* p = c.FindPayload(type)) return p;
  }
  return nullptr;
}

const Error& Canceled() {
  static const Error e = Error::Sentinel("context canceled");
  return e;
}

const Error& DeadlineExceeded() {
  static const Error e = Error::Sentinel("context deadline exceeded");
  return e;
}

const Error& NotExist() {
  static const Error e = Error::Sentinel("file does not exist");
  return e;
}

}  // namespace velquora::base
