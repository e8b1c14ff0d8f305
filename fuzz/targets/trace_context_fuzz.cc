// Fuzzes the trace context checks with arbitrary traceparent and tracestate
// texts (the input split at its first NUL byte).
//
// Properties checked: what TakeTraceContext keeps is valid and printable
// ASCII (tabs allowed around tracestate members; nothing that could start a
// new line in a log), and what it drops is gone from _meta.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_util.h"
#include "mcp/trace_context.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace mcp = tarnwell::mcp;
  using tarnwell::fuzz::Check;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const size_t nul = text.find('\0');
  const std::string parent(text.substr(0, nul));
  const std::string state(nul == std::string_view::npos ? std::string_view() : text.substr(nul + 1));
  mcp::Json params = {{"name", "t"}, {"_meta", {{"traceparent", parent}, {"tracestate", state}, {"other", 1}}}};
  mcp::TraceContext trace = mcp::TakeTraceContext(params);
  for (char c : trace.traceparent) Check(c >= 0x20 && c <= 0x7e, "kept traceparent is printable ASCII");
  // A tracestate may hold tabs around its members (optional whitespace), never
  // a line break or another control character.
  for (char c : trace.tracestate) {
    Check((c >= 0x20 && c <= 0x7e) || c == '\t', "kept tracestate is printable ASCII or a tab");
  }
  const mcp::Json& meta = params["_meta"];
  Check(meta.contains("other"), "other _meta members stay");
  Check(meta.contains("traceparent") == !trace.traceparent.empty(), "traceparent kept exactly when valid");
  Check(meta.contains("tracestate") == !trace.tracestate.empty(), "tracestate kept exactly when valid");
  if (!trace.traceparent.empty()) Check(mcp::ValidTraceparent(trace.traceparent), "kept traceparent valid");
  if (!trace.tracestate.empty()) Check(mcp::ValidTracestate(trace.tracestate), "kept tracestate valid");
  return 0;
}
