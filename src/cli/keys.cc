/*
 * Builds the `keys` command and its `new` subcommand, whose action checks the name, obtains a
 * fresh key and prints it beside a YAML entry that carries its digest line.
 */
#include "cli/keys.h"

#include "auth/api_keys.h"

namespace tarnwell::cli {

namespace {

// A name goes into YAML unquoted; keep it to what needs no quoting there.
bool validKeyName(const std::string& name) {
  // The length is counted in bytes: 64 pass, 65 fail.
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    // Explicit ASCII ranges keep the test independent of the locale. "agent-1" passes; "agent 1"
    // fails at the space, and a UTF-8 accented letter at its first byte.
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
          c == '.')) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::unique_ptr<Command> NewKeysCommand() {
  auto keys = std::make_unique<Command>("keys", "Manage API keys for agents",
                                        "Create API keys that agents present to the HTTP front ends.");
  // Creating a key needs no configuration: this group skips loading it.
  keys->SetPersistentPreRun([](const Invocation&, const Streams&) -> Result<void> { return Ok(); });
  auto create = std::make_unique<Command>(
      "new NAME", "Print a new random API key and its configuration entry",
      "Print a new random API key for the agent NAME, and the inbound_auth.api_keys entry that admits it.\n"
      "The configuration holds only the key's SHA-256 digest; hand the key itself to the agent\n"
      "(as \"Authorization: Bearer <key>\") and keep no other copy.");
  create->SetArgs(Command::Args::kAny);
  create->SetAction([](const Invocation& inv, const Streams& streams) -> Result<void> {
    // Counting here lets the error name the missing argument.
    if (inv.args.size() != 1) return Error("keys new takes exactly one argument, the key's NAME");
    const std::string& name = inv.args[0];
    if (!validKeyName(name)) {
      return Error("invalid key name \"" + name + "\": use 1 to 64 letters, digits, '-', '_' or '.'");
    }
    auto key = auth::GenerateApiKey();
    if (!key) return Error::Wrap(key.error(), "generate key");
    // Printed in one call once nothing can fail any more; the entry is indented to sit in a YAML
    // list.
    streams.out("key: " + key->key + "\n\n# inbound_auth.api_keys entry:\n  - name: " + name + "\n    sha256: \"" +
                key->digest_line + "\"\n");
    return Ok();
  });
  keys->AddCommand(std::move(create));
  return keys;
}

}  // namespace tarnwell::cli
