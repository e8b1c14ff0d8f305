// What the client manager tests share: downstream configurations with test
// timings, an agent request context, polling and the manager fixture.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "gateway/downstream/client_manager.h"
#include "gateway/downstream/downstream_test_util.h"
#include "gateway/downstream/request_identity.h"
#include "gateway/downstream/scripted_server_test_util.h"
#include "net/http_message.h"

namespace tarnwell::gateway::testing {

// Timing short enough for tests; the code under test applies no defaults.
inline config::ClientConfig Timings(config::ClientConfig c) {
  c.startup_timeout_ms = 20000;
  c.initialization_retries = 5;
  c.retry_delay_ms = 10;
  c.capability_discovery_delay_ms = 1;
  c.capability_discovery_retries = 1;
  c.capability_retry_delay_ms = 10;
  return c;
}

inline config::ClientConfig Stdio(std::vector<std::string> args) {
  config::ClientConfig c;
  c.type = "stdio";
  c.command = FIXTURE_MCP_SERVER_PATH;
  c.command_args = std::move(args);
  return Timings(c);
}

inline config::ClientConfig Http(const std::string& url) {
  config::ClientConfig c;
  c.type = "http";
  c.downstream_url = url;
  c = Timings(c);
  c.capability_discovery_delay_ms = 0;
  return c;
}

inline config::ClientConfig PassThrough(config::ClientConfig c) {
  c.auth.pass_through.enabled = true;
  c.auth.pass_through.headers = {{"X-User-Token", "Authorization", "Bearer {value}"},
                                 {"X-Missing", "X-Other", ""}};
  return c;
}

// The request context the HTTP front end would build for an agent request
// that carried this token.
inline Context AgentRequest(const std::map<std::string, config::ClientConfig>& servers, const std::string& request_id,
                     const std::string& token, const log::SessionLogger& logger) {
  net::HttpRequest r;
  r.method = "POST";
  r.headers.Set("X-Request-ID", request_id);
  if (!token.empty()) r.headers.Set("X-User-Token", token);
  return extractAuthFromRequest(Context::Background(), r, servers, logger);
}

inline long CountOf(const std::vector<std::string>& items, const std::string& item) {
  return std::count(items.begin(), items.end(), item);
}

inline std::vector<std::string> ToolNames(const ClientInfo& info) {
  std::vector<std::string> names;
  for (const auto& t : info.tools) names.push_back(t.Name());
  return names;
}

// Polls `done` every few milliseconds for up to ten seconds; whether it came true.
inline bool WaitUntil(const std::function<bool()>& done) {
  for (int i = 0; i < 2000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

// A scripted server that opens sessions and holds to them, with a tool that
// names the session it runs in (whereami) and one that echoes the caller's
// credentials (whoami).
inline ScriptOptions SessionScript() {
  ScriptOptions script;
  script.tools = {{{"name", "whoami"}}, {{"name", "whereami"}}};
  script.enforce_sessions = true;
  return script;
}

class ClientManagerTest : public ::testing::Test {
 protected:
  ~ClientManagerTest() override { (void)loop.Run(manager->Close()); }

  Result<void> Init(const std::string& name, config::ClientConfig c, Context ctx = Context::Background()) {
    return loop.Run(manager->InitializeClient(ctx, name, c));
  }
  Result<ClientInfoPtr> Get(const std::string& name) { return loop.Run(manager->GetClient(name)); }

  CapturedLog log;
  Loop loop;
  std::unique_ptr<ClientManager> manager = std::make_unique<ClientManager>(loop.io(), log.logger());
};

}  // namespace tarnwell::gateway::testing
