/*
 * Settles a request's identity before it is handled. The id comes first, because the context
 * derived from it is what the later log lines and the returned context are built on. The servers
 * with pass-through enabled are then walked, and their configured headers are copied into one
 * credentials record that is attached last. A failing random source does not fail the request: the
 * id falls back to a fixed word and the capture goes on as usual.
 */
#include "gateway/downstream/request_identity.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

#include "log/field.h"
#ifdef TARNWELL_HAVE_METRICS
#include "metrics/collector.h"
#endif

namespace tarnwell::gateway {

namespace {

// getrandom may return fewer bytes than asked for, or be interrupted by a signal, so the loop
// resumes at the filled offset until the span is full. An empty span succeeds without a call.
Result<void> SystemRandom(std::span<uint8_t> out) {
  size_t filled = 0;
  while (filled < out.size()) {
    ssize_t n = ::getrandom(out.data() + filled, out.size() - filled, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error(std::string("failed to read random bytes: ") + std::strerror(errno));
    filled += size_t(n);
  }
  return Ok();
}

}  // namespace

Result<std::string> GenerateRequestID(const RandomSource& random) {
  std::array<uint8_t, 16> bytes{};
  auto filled = random ? random(bytes) : SystemRandom(bytes);
  if (!filled) return filled.error();
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  id.reserve(bytes.size() * 2);
  // Each byte gives exactly two digits, leading zeros included: 0x0a becomes '0' then 'a', so 16
  // bytes make 32 characters.
  for (uint8_t b : bytes) {
    id.push_back(kHex[b >> 4]);
    id.push_back(kHex[b & 0x0f]);
  }
  return id;
}

Context extractAuthFromRequest(const Context& ctx, const net::HttpRequest& request,
                               const std::map<std::string, config::ClientConfig>& downstream_servers,
                               const log::SessionLogger& logger, metrics::Collector* collector,
                               const RandomSource& random) {
  std::string request_id;
  const auto given = request.headers.Get("X-Request-ID");
  const bool existing = given.has_value() && !given->empty();
  if (existing) {
    request_id = std::string(*given);
  } else if (auto generated = GenerateRequestID(random)) {
    request_id = std::move(*generated);
  } else {
    // There is no id yet to tie this line to.
    logger.Error(Context::Background(), "Failed to generate request ID", {log::Err(generated.error())});
    request_id = "unknown";
  }
#ifdef TARNWELL_HAVE_METRICS
  if (collector != nullptr) collector->RecordRequest(request_id);
#else
  (void)collector;
#endif
  Context with_id = ctx.WithValue(kRequestIDKey, request_id);
  logger.Debug(with_id, existing ? "Using existing request ID" : "Generated new request ID");

  auto credentials = std::make_shared<ServiceCredentials>();
  for (const auto& [name, server] : downstream_servers) {
    if (!server.auth.pass_through.enabled) continue;
    // Stays empty until a mapping finds a value, so a server whose source headers are all missing
    // or empty gets no entry at all.
    std::optional<ClientCredentials> captured;
    for (const auto& mapping : server.auth.pass_through.headers) {
      const auto value = request.headers.Get(mapping.source_header);
      if (!value || value->empty()) continue;
      if (!captured) captured.emplace();
      // Mappings are applied in configured order, so when two share a target the later one with a
      // value wins.
      captured->SetHeader(mapping.target_header, std::string(*value));
      logger.Debug(with_id, "Extracted credential from header",
                   {log::Str("source_header", mapping.source_header), log::Str("client", name),
                    log::Str("target_header", mapping.target_header)});
    }
    if (captured) credentials->SetClient(name, std::move(*captured));
  }
  return WithServiceCredentials(with_id, std::move(credentials));
}

}  // namespace tarnwell::gateway
