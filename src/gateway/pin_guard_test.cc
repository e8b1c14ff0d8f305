// PinGuard's decisions over a real pin directory: what each mode makes of a
// changed definition, what a per-session discovery leaves alone, and an
// approval picked up by Reload.
#include "gateway/pin_guard.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "gateway/validation/test_util.h"

namespace tarnwell::gateway {
namespace {

// Gives each test its own temporary directory and two log sinks, so a guard works with real pin
// files and audit records can be counted apart from ordinary messages. One server, "srv", is
// configured.
class PinGuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/pin_guard_testXXXXXX";
    // mkdtemp rewrites the XXXXXX in place, so tmpl has to be a writable array.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::shared_ptr<PinGuard> guard(const std::string& mode, bool require_approved = false) {
    config::Config cfg;
    cfg.pinning.dir = dir_ + "/pins";
    cfg.pinning.mode = mode;
    cfg.pinning.require_approved = require_approved;
    cfg.downstream_mcp_servers["srv"] = config::ClientConfig{};
    auto g = PinGuard::New(cfg, app_.logger, audit_.logger);
    // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
    EXPECT_TRUE(g.ok()) << g.error();
    // Mode off gives a successful result that holds null, so callers must test the pointer.
    return g.ok() ? *g : nullptr;
  }
  static mcp::Json tool(const std::string& name, const std::string& description) {
    return mcp::Json{{"name", name}, {"description", description}, {"inputSchema", {{"type", "object"}}}};
  }
  static bool observe(PinGuard& g, const std::vector<mcp::Json>& tools, bool complete = true) {
    std::vector<PinObservation> items;
    for (const mcp::Json& t : tools) {
      const std::string name = t["name"];
      // The item pointer refers to the caller's vector, which outlives the Observe call.
      items.push_back(PinObservation{"tools", name, "srv__" + name, &t});
    }
    return g.Observe(Context::Background(), "srv", items, complete);
  }

  std::string dir_;
  testing::MemoryLogger app_;
  testing::MemoryLogger audit_{log::Level::kDebug, "audit"};
};

TEST_F(PinGuardTest, ModesDecideWhatAChangedToolGets) {
  struct Case {
    std::string mode;
    PinAction action;
  };
  for (const Case& c : {Case{"warn", PinAction::kOffer}, Case{"hide", PinAction::kHide}, Case{"deny", PinAction::kDeny}}) {
    SCOPED_TRACE(c.mode);
    // Each mode starts without a pin file, so its first observation is a first sight and pins both
    // tools.
    std::filesystem::remove_all(dir_ + "/pins");
    auto g = guard(c.mode);
    ASSERT_TRUE(g);
    observe(*g, {tool("echo", "Echoes."), tool("add", "Adds.")});
    const auto first = g->Verdict("tools", "srv__echo");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->action, PinAction::kOffer);

    // audit_ lives through all three modes, so records are counted from here: after warn there is
    // 1, and hide must bring it to 2.
    const size_t audited = audit_.Records().size();
    // What agents may use changed in every mode (under warn: its definition).
    EXPECT_TRUE(observe(*g, {tool("echo", "Echoes!"), tool("add", "Adds.")}));
    const auto changed = g->Verdict("tools", "srv__echo");
    ASSERT_TRUE(changed);
    EXPECT_EQ(changed->action, c.action);
    EXPECT_NE(changed->digest, first->digest);
    EXPECT_EQ(g->Visible("tools", "srv__echo"), c.action != PinAction::kHide);
    EXPECT_EQ(g->Verdict("tools", "srv__add")->action, PinAction::kOffer);
    if (c.action == PinAction::kDeny) {
      // The parenthesis before and the semicolon after show that description is the only member
      // named as changed.
      EXPECT_NE(changed->reason.find("(description; approved "), std::string::npos);
    }
    // One change record, and none for seeing the same change again.
    auto records = audit_.Records();
    ASSERT_EQ(records.size(), audited + 1);
    EXPECT_EQ(records.back()["audit"]["status"], "definition_changed");
    EXPECT_EQ(records.back()["audit"]["old_digest"], first->digest);
    observe(*g, {tool("echo", "Echoes!"), tool("add", "Adds.")});
    EXPECT_EQ(audit_.Records().size(), audited + 1);

    // Back to the approved definition: offered again.
    observe(*g, {tool("echo", "Echoes."), tool("add", "Adds.")});
    EXPECT_EQ(g->Verdict("tools", "srv__echo")->action, PinAction::kOffer);
  }
}

TEST_F(PinGuardTest, ASessionsOwnDiscoveryKeepsTheOthersDecisions) {
  auto g = guard("hide");
  ASSERT_TRUE(g);
  observe(*g, {tool("only_alice", "Alice's.")}, /*complete=*/false);
  observe(*g, {tool("only_bob", "Bob's.")}, /*complete=*/false);
  // only_alice is hidden by the changed definition, while only_bob, missing from this partial
  // list, must keep its decision.
  observe(*g, {tool("only_alice", "Alice's, changed.")}, /*complete=*/false);
  EXPECT_EQ(g->Verdict("tools", "srv__only_alice")->action, PinAction::kHide);
  ASSERT_TRUE(g->Verdict("tools", "srv__only_bob"));
  // A complete discovery forgets what it does not list.
  observe(*g, {tool("only_bob", "Bob's.")});
  // An erased decision is nullopt, not kHide, so the lookup itself must be false.
  EXPECT_FALSE(g->Verdict("tools", "srv__only_alice"));
}

TEST_F(PinGuardTest, RequireApprovedHidesUntilAnApprovalIsReloaded) {
  auto g = guard("deny", /*require_approved=*/true);
  ASSERT_TRUE(g);
  observe(*g, {tool("echo", "Echoes.")});
  EXPECT_EQ(g->Verdict("tools", "srv__echo")->action, PinAction::kHide);
  // Observe stored the signature of the file it had just written, so the guard's own write does
  // not count as a replacement.
  EXPECT_FALSE(g->Reload(Context::Background(), /*force=*/false));  // nothing changed on disk

  // What `tarnwell pins approve srv` does.
  auto approved = g->store().Update("srv", [](pinning::PinFile& f) {
    for (auto& [key, e] : f.items) {
      e.pinned = std::move(e.observed);
      // A moved-from optional still holds a value, so observed has to be cleared explicitly.
      e.observed.reset();
    }
    return true;
  });
  ASSERT_TRUE(approved) << approved.error();
  // The signature now differs, the file is read again, and the pinned digest equals the one
  // observed, so kHide becomes kOffer.
  EXPECT_TRUE(g->Reload(Context::Background(), /*force=*/false));
  EXPECT_EQ(g->Verdict("tools", "srv__echo")->action, PinAction::kOffer);
}

TEST_F(PinGuardTest, OffIsNoGuardAtAll) { EXPECT_EQ(guard("off"), nullptr); }

}  // namespace
}  // namespace tarnwell::gateway
