/*
 * Runs validation handlers one after another and folds their verdicts into one, on both sides of a
 * forwarded tool call. The request side only collects: entries, counts, messages and errors gather
 * in locals and are settled after the loop, so a failure does not stop a later handler. The
 * response side also acts inside its loop, writing a redaction into the shared result before the
 * next handler is awaited. FirstText and ReplaceFirstText walk the content with the same tests, so
 * that reader and writer pick the same item.
 */
#include "gateway/validation/chains.h"

#include <string>
#include <utility>

#include "log/field.h"

namespace tarnwell::gateway {

ToolValidationChain::ToolValidationChain(std::vector<std::shared_ptr<const ToolValidationHandler>> handlers)
    : handlers_(std::move(handlers)) {}

mcp::Task<ToolValidationOutcome> ToolValidationChain::Handle(Context ctx, const mcp::CallToolRequest& request) const {
  ToolValidationOutcome out;
  std::vector<Error> errors;
  std::optional<std::string> deny_message;
  std::optional<std::string> allow_message;
  for (const auto& handler : handlers_) {
    Result<ValidationResults> r = co_await handler->HandleToolCall(ctx, request);
    if (!r.ok()) {
      errors.push_back(r.error());
      continue;
    }
    ValidationResults& v = *r;
    // The handler's result is a local of this iteration, so its entries can be moved out; the
    // counts, allowed and message read below are untouched by that.
    for (ValidationResult& e : v.results) out.results.results.push_back(std::move(e));
    for (ShadowVerdict& e : v.shadow) out.results.shadow.push_back(std::move(e));
    out.results.allow_count += v.allow_count;
    out.results.deny_count += v.deny_count;
    if (!deny_message && !v.allowed && !v.message.empty()) deny_message = v.message;
    if (!allow_message && v.allowed && !v.message.empty()) allow_message = v.message;
  }
  // The verdict turns on the message found, not on deny_count: a lone denial with an empty message
  // and a count of 1 leaves allowed true here, with deny_count still 1.
  if (deny_message) {
    out.results.allowed = false;
    out.results.message = std::move(*deny_message);
  } else {
    out.results.allowed = true;
    if (allow_message) out.results.message = std::move(*allow_message);
  }
  if (errors.size() == 1) {
    out.error = errors.front();
  } else if (!errors.empty()) {
    // The texts joined by spaces; the first error is the cause and all of
    // them ride along as a payload so none is lost to Is/As.
    std::string text = errors.front().Text();
    for (size_t i = 1; i < errors.size(); ++i) {
      text += ' ';
      text += errors[i].Text();
    }
    // The cause is taken from the list before the next line moves the list into the payload; in
    // the other order this would read a moved-from vector.
    Error joined = Error::WithCause(std::move(text), errors.front());
    out.error = joined.WithPayload(JoinedErrors{std::move(errors)});
  }
  co_return out;
}

ResponseValidationChain::ResponseValidationChain(
    std::vector<std::shared_ptr<const ResponseValidationHandler>> handlers, log::SessionLogger logger)
    : handlers_(std::move(handlers)), logger_(std::move(logger)) {}

mcp::Task<ResponseValidationResults> ResponseValidationChain::Handle(Context ctx, const mcp::CallToolRequest& request,
                                                                     mcp::CallToolResult& result) const {
  ResponseValidationResults out;
  out.allowed = true;
  for (const auto& handler : handlers_) {
    Result<ResponseValidationResults> r = co_await handler->HandleResponse(ctx, request, result);
    if (!r.ok()) {
      logger_.Error(ctx, "Response validation handler error", {log::Err(r.error())});
      continue;
    }
    ResponseValidationResults& v = *r;
    for (ResponseValidationResult& e : v.results) out.results.push_back(std::move(e));
    for (ShadowVerdict& e : v.shadow) out.shadow.push_back(std::move(e));
    out.allow_count += v.allow_count;
    out.deny_count += v.deny_count;
    out.redact_count += v.redact_count;
    if (!v.allowed) {
      // Nothing in the loop sets this back to true, so one denial holds whatever later handlers
      // say.
      out.allowed = false;
      // A denial without a message leaves room for a later one's.
      if (out.message.empty()) out.message = v.message;
    }
    if (v.redacted_result.has_value() || v.redacted_content.has_value()) {
      // With both forms present, only the whole-result form is written to the result.
      if (v.redacted_result.has_value()) {
        result.MutableJson() = std::move(*v.redacted_result);
      } else {
        ReplaceFirstText(result, *v.redacted_content);
      }
      out.redacted = true;
      out.redacted_content = std::move(v.redacted_content);
    }
  }
  // The counts choose the fallback, denial before redaction: deny_count 1 and redact_count 1
  // without a message give the denied text.
  if (out.message.empty()) {
    if (out.deny_count > 0) {
      out.message = "Response denied by policy";
    } else if (out.redact_count > 0) {
      out.message = "Response content redacted";
    } else {
      out.message = "Response validation passed";
    }
  }
  co_return out;
}

const std::string* FirstText(const mcp::Json& json) {
  if (!json.is_object()) return nullptr;
  auto content = json.find("content");
  if (content == json.end() || !content->is_array()) return nullptr;
  for (const mcp::Json& item : *content) {
    if (!item.is_object()) continue;
    auto type = item.find("type");
    if (type == item.end() || !type->is_string() || type->get_ref<const std::string&>() != "text") continue;
    auto text = item.find("text");
    // Static so that the returned address outlives the call. The search ends at the first text
    // item even when its text is missing or not a string, giving empty rather than the next item's
    // text, because ReplaceFirstText would write to that same item.
    static const std::string kEmpty;
    return text != item.end() && text->is_string() ? &text->get_ref<const std::string&>() : &kEmpty;
  }
  return nullptr;
}

bool ReplaceFirstText(mcp::CallToolResult& result, const std::string& text) {
  mcp::Json& json = result.MutableJson();
  if (!json.is_object()) return false;
  auto content = json.find("content");
  if (content == json.end() || !content->is_array()) return false;
  for (mcp::Json& item : *content) {
    if (!item.is_object()) continue;
    auto type = item.find("type");
    if (type == item.end() || !type->is_string() || type->get_ref<const std::string&>() != "text") continue;
    // The same item in place (key order, annotations, _meta kept); only the
    // text changes.
    item["text"] = text;
    return true;
  }
  return false;
}

}  // namespace tarnwell::gateway
