// Error: the one error value of the product.
//
// An Error is a message and an optional cause. Wrapping keeps the cause
// recognisable: Wrap(err, "failed to load config") reads
// "failed to load config: <cause text>", and Is(kind) / As<T>() still find the
// cause below any number of wrappers. Errors are cheap immutable values
// (a shared pointer) and are safe to copy and read from many threads.
#pragma once

#include <any>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

namespace tarnwell {

// ErrorKind is a sentinel identity. Define one as a constant with static
// storage duration and compare with Error::Is; the name is for debugging only.
struct ErrorKind {
  std::string_view name;
};

class Error {
 public:
  // A new error with the given text, optionally tagged with a kind.
  explicit Error(std::string message, const ErrorKind* kind = nullptr);
  Error(std::string message, const ErrorKind& kind) : Error(std::move(message), &kind) {}

  // "<context>: <cause text>".
  static Error Wrap(const Error& cause, std::string_view context);
  // An error whose full text the caller composed (for messages where the
  // cause's text does not come last); the cause stays reachable for Is/As.
  static Error WithCause(std::string full_text, const Error& cause);

  // Returns a copy that also carries a typed payload (for example a JSON-RPC
  // error code); As<T>() finds it on this error or any cause below it.
  Error WithPayload(std::any payload) const;
  // Returns a copy tagged with a kind.
  Error WithKind(const ErrorKind& kind) const;

  // The full text, causes included.
  const std::string& Text() const { return rep_->text; }
  // The wrapped error, or nullptr.
  const Error* Cause() const { return rep_->cause.get(); }
  // The kind of this error itself (not of its causes), or nullptr.
  const ErrorKind* Kind() const { return rep_->kind; }

  // True when this error or any cause below it has the given kind.
  bool Is(const ErrorKind& kind) const;

  // The first payload of type T on this error or its causes, or nullptr.
  template <class T>
  const T* As() const {
    for (const Error* e = this; e != nullptr; e = e->Cause()) {
      if (const T* p = std::any_cast<T>(&e->rep_->payload)) return p;
    }
    return nullptr;
  }

 private:
  struct Rep {
    std::string text;
    const ErrorKind* kind = nullptr;
    std::shared_ptr<const Error> cause;
    std::any payload;
  };
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;
};

inline std::ostream& operator<<(std::ostream& os, const Error& e) { return os << e.Text(); }

}  // namespace tarnwell
