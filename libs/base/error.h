// Error values: the failure model of the whole code base.
//
// An Error is a cheap shared handle to an immutable error object, or empty for "no error". Errors
// are returned, never thrown. An error object has its text, an optional single cause (Unwrap), an
// optional list of members (an aggregate such as the result of Join), and its own dynamic type,
// so callers can find a typed error anywhere in a chain with As<T> and compare sentinels with Is.
//
// Sentinels are errors created once (usually as function-local statics) and compared by identity.
//
// Thread safety: an Error may be copied and read from any number of threads at once; error
// objects are immutable after construction (a subclass that must change later keeps that state
// atomic).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace base {

class Error;

// The base of every error type. Subclasses override Message and, where they have them, Unwrap
// (one cause), Members (the causes of an aggregate) and IsTarget (extra identity rules).
class ErrorObject {
 public:
  virtual ~ErrorObject() = default;

  // The error's full text, causes included where the type's text includes them.
  virtual std::string Message() const = 0;
  // The single wrapped cause, or an empty Error.
  virtual Error Unwrap() const;
  // The members of an aggregate error; empty for ordinary errors.
  virtual std::vector<Error> Members() const;
  // Lets a type declare itself equal to a target that is not the same object (Go's Is method).
  virtual bool IsTarget(const Error& target) const;
};

class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::shared_ptr<const ErrorObject> object) : object_(std::move(object)) {}

  // True when this holds an error.
  explicit operator bool() const { return object_ != nullptr; }
  bool ok() const { return object_ == nullptr; }

  // The error's text; "" for no error.
  std::string Message() const { return object_ ? object_->Message() : std::string(); }
  Error Unwrap() const;
  std::vector<Error> Members() const;

  const ErrorObject* get() const { return object_.get(); }
  const std::shared_ptr<const ErrorObject>& shared() const { return object_; }

  // Identity: the same error object (sentinels compare so).
  friend bool operator==(const Error& a, const Error& b) { return a.object_ == b.object_; }

 private:
  std::shared_ptr<const ErrorObject> object_;
};

// Makes an error whose text is exactly `text` and that has no cause.
Error New(std::string text);

// Makes an error of type T (a subclass of ErrorObject) from its constructor arguments.
template <typename T, typename... Args>
Error Make(Args&&... args) {
  static_assert(std::is_base_of_v<ErrorObject, T>);
  return Error(std::make_shared<const T>(std::forward<Args>(args)...));
}

// An error with a text and one cause: what Errorf("...: %w", cause) builds.
Error Wrap(std::string text, Error cause);

// An aggregate: its text is the members' texts joined by "\n"; empty members are dropped and an
// empty result is no error (Go's errors.Join).
Error Join(std::vector<Error> errors);

// True when err or any error in its chain (causes and aggregate members, depth first) is target
// by identity, or declares itself equal to target.
bool Is(const Error& err, const Error& target);

// The first error of type T in err's chain (causes and aggregate members, depth first), or null.
template <typename T>
std::shared_ptr<const T> As(const Error& err);

// ---- implementation details ----

namespace internal_error {
// Walks err's chain depth first and calls visit on each object until it returns true.
template <typename Visit>
bool Walk(const Error& err, const Visit& visit) {
  if (!err) return false;
  if (visit(err)) return true;
  std::vector<Error> members = err.Members();
  if (!members.empty()) {
    for (const Error& m : members) {
      if (Walk(m, visit)) return true;
    }
    return false;
  }
  return Walk(err.Unwrap(), visit);
}
}  // namespace internal_error

template <typename T>
std::shared_ptr<const T> As(const Error& err) {
  std::shared_ptr<const T> found;
  internal_error::Walk(err, [&found](const Error& e) {
    found = std::dynamic_pointer_cast<const T>(e.shared());
    return found != nullptr;
  });
  return found;
}

}  // namespace base
