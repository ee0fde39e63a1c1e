/*
 * Implements error handles. ErrorObject gets default virtuals, Error forwards to its object and
 * stays usable when empty, and three private object kinds are built through Make: plain text, text
 * with one cause, and an aggregate of members. Is hands the chain walk to internal_error::Walk and
 * matches each object by identity or by the object's own IsTarget.
 */
#include "libs/base/error.h"

namespace base {

Error ErrorObject::Unwrap() const { return Error(); }
std::vector<Error> ErrorObject::Members() const { return {}; }
bool ErrorObject::IsTarget(const Error&) const { return false; }

Error Error::Unwrap() const { return object_ ? object_->Unwrap() : Error(); }
std::vector<Error> Error::Members() const {
  return object_ ? object_->Members() : std::vector<Error>();
}

namespace {

class TextError final : public ErrorObject {
 public:
  explicit TextError(std::string text) : text_(std::move(text)) {}
  std::string Message() const override { return text_; }

 private:
  std::string text_;
};

class WrappedError final : public ErrorObject {
 public:
  WrappedError(std::string text, Error cause) : text_(std::move(text)), cause_(std::move(cause)) {}
  std::string Message() const override { return text_; }
  Error Unwrap() const override { return cause_; }

 private:
  std::string text_;
  Error cause_;
};

class JoinedError final : public ErrorObject {
 public:
  explicit JoinedError(std::vector<Error> members) : members_(std::move(members)) {}
  // Joins the members' texts with "\n" between them and no trailing newline.
  std::string Message() const override {
    std::string text;
    for (size_t i = 0; i < members_.size(); ++i) {
      if (i > 0) text += '\n';
      text += members_[i].Message();
    }
    return text;
  }
  std::vector<Error> Members() const override { return members_; }

 private:
  std::vector<Error> members_;
};

}  // namespace

Error New(std::string text) { return Make<TextError>(std::move(text)); }

Error Wrap(std::string text, Error cause) {
  return Make<WrappedError>(std::move(text), std::move(cause));
}

Error Join(std::vector<Error> errors) {
  std::vector<Error> members;
  for (Error& e : errors) {
    // Empty handles are dropped, so Join({Error(), Error()}) ends up with no members.
    if (e) members.push_back(std::move(e));
  }
  if (members.empty()) return Error();
  return Make<JoinedError>(std::move(members));
}

bool Is(const Error& err, const Error& target) {
  // An empty target matches only an empty err, because Walk never visits an empty error.
  if (!target) return !err;
  return internal_error::Walk(err, [&target](const Error& e) {
    // e.get() is non-null here, because Walk returns before calling visit on an empty error.
    return e == target || e.get()->IsTarget(target);
  });
}

}  // namespace base
