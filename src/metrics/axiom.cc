/*
 * Turns one metrics payload into a JSON body and posts it to the ingest service. The sender
 * encodes the payload, builds and checks the URL, then suspends once while a client made for this
 * call does the exchange. Nothing is retried or kept between calls: a failed step comes back as an
 * Error whose text names that step.
 */
#include "metrics/axiom.h"

#include <nlohmann/json.hpp>

#include "log/field.h"
#include "metrics/state_files.h"
#include "net/http_client.h"

namespace tarnwell::metrics::internal {

// ordered_json keeps insertion order, so moving an assignment changes the bytes sent. The escaping
// runs last, over the finished JSON text rather than over each field.
std::string EncodePayloadBatch(const MetricsPayload& payload) {
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  object["timestamp"] = payload.timestamp;
  object["installation_id"] = payload.installation_id;
  object["version"] = payload.version;
  object["tool_invocations"] = payload.tool_invocations;
  object["gateway_starts"] = payload.gateway_starts;
  object["unique_request_count"] = payload.unique_request_count;
  object["mcp_server_count"] = payload.mcp_server_count;
  object["ai_rules_enabled"] = payload.ai_rules_enabled;
  object["cel_rules_enabled"] = payload.cel_rules_enabled;
  object["ai_response_enabled"] = payload.ai_response_enabled;
  object["cel_response_enabled"] = payload.cel_response_enabled;
  nlohmann::ordered_json batch = nlohmann::ordered_json::array();
  batch.push_back(std::move(object));
  // Invalid UTF-8 in a text (the version is a build setting) becomes U+FFFD
  // rather than failing the report.
  return EscapeForHtml(batch.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

// The arguments are references used up to and after the suspension, so the caller must keep them
// alive until the awaitable finishes.
boost::asio::awaitable<Result<void>> sendToAxiom(const Context& ctx, boost::asio::io_context& ioc,
                                                 const IngestTarget& target, const MetricsPayload& payload,
                                                 const log::Logger& logger) {
  std::string body = EncodePayloadBatch(payload);
  // The parts are joined as they stand: base "b" and dataset "d" give "b/d/ingest", so base_url
  // should not end in a slash.
  std::string url = target.base_url + "/" + target.dataset + "/ingest";
  logger.Debug("Sending metrics to Axiom", {log::Str("url", url), log::Str("dataset", target.dataset)});

  // A URL the client cannot use fails here, before any connection.
  auto parsed = net::ParseUrl(url);
  if (!parsed) co_return Error::Wrap(parsed.error(), "failed to create request");

  net::HttpClientRequest request;
  request.method = "POST";
  request.url = url;
  request.headers.Set("Authorization", "Bearer " + target.api_token);
  request.headers.Set("Content-Type", "application/json");
  request.body = std::move(body);

  net::HttpClientOptions options;
  options.timeout = target.timeout;
  options.ca_file = target.ca_file;
  // One exchange per report: nothing to keep a connection for.
  options.max_idle_per_host = 0;
  net::HttpClient client(ioc, options);
  auto response = co_await client.Do(ctx, std::move(request));
  if (!response) co_return Error::Wrap(response.error(), "failed to send request");
  // Any 2xx counts as accepted, so 204 succeeds while 302 or 404 becomes an error carrying only
  // the status.
  if (response->status >= 200 && response->status <= 299) {
    logger.Debug("Axiom accepted metrics", {log::Int("status_code", response->status)});
    co_return Ok();
  }
  logger.Error("Axiom API returned error",
               {log::Int("status_code", response->status), log::Str("response_body", response->body)});
  co_return Error("unexpected status code: " + std::to_string(response->status));
}

}  // namespace tarnwell::metrics::internal
