/*
 * Builds Errors by filling a new Rep and then holding it as a pointer to const, so copies can
 * share it. Wrapping links to the cause, while WithPayload and WithKind clone the Rep and change
 * one field.
 */
#include "base/error.h"

namespace tarnwell {

Error::Error(std::string message, const ErrorKind* kind) {
  auto rep = std::make_shared<Rep>();
  rep->text = std::move(message);
  rep->kind = kind;
  rep_ = std::move(rep);
}

Error Error::Wrap(const Error& cause, std::string_view context) {
  std::string text;
  // The 2 is for the ": " separator.
  text.reserve(context.size() + 2 + cause.Text().size());
  text.append(context).append(": ").append(cause.Text());
  return WithCause(std::move(text), cause);
}

Error Error::WithCause(std::string full_text, const Error& cause) {
  auto rep = std::make_shared<Rep>();
  rep->text = std::move(full_text);
  rep->cause = std::make_shared<const Error>(cause);
  return Error(std::shared_ptr<const Rep>(std::move(rep)));
}

Error Error::WithPayload(std::any payload) const {
  auto rep = std::make_shared<Rep>(*rep_);
  rep->payload = std::move(payload);
  return Error(std::shared_ptr<const Rep>(std::move(rep)));
}

Error Error::WithKind(const ErrorKind& kind) const {
  auto rep = std::make_shared<Rep>(*rep_);
  // Stores the address, so the kind must outlive the error.
  rep->kind = &kind;
  return Error(std::shared_ptr<const Rep>(std::move(rep)));
}

bool Error::Is(const ErrorKind& kind) const {
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    // Compares addresses, so two kinds with equal names stay distinct.
    if (e->rep_->kind == &kind) return true;
  }
  return false;
}

}  // namespace tarnwell
