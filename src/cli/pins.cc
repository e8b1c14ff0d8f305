/*
 * Lists, compares, approves and resets the pins kept per server in the configured directory. Each
 * handler checks its argument count, opens the store through the shared State, and then works on
 * one server's file or, for a bare list, on all of them. An entry can hold an approved side
 * (`pinned`) and a side seen since (`observed`); approving moves the second into the first. The
 * configuration must be in State by the time a handler runs, not when the commands are built.
 */
#include "cli/pins.h"

#include <set>

#include "gateway/pinning/diff.h"
#include "gateway/pinning/pin_file.h"

namespace tarnwell::cli {

namespace {

// Handlers call this first, so a missing configuration or an empty directory gives one clear error
// before any file is touched.
Result<pinning::PinStore> storeOf(const State& state) {
  if (!state.config || state.config->pinning.dir.empty()) {
    return Error("pinning.dir is not set in the configuration: the pins commands work on the pin files kept there");
  }
  return pinning::PinStore(state.config->pinning.dir);
}

const char* stateName(pinning::PinState s) {
  switch (s) {
    case pinning::PinState::kPinned:
      return "pinned";
    case pinning::PinState::kChanged:
      return "changed";
    case pinning::PinState::kNew:
      return "new";
  }
  return "?";
}

// The digest a reader needs: the approved one, and what was seen instead.
std::string digestText(const pinning::PinEntry& e) {
  // kChanged must imply that both sides are set, since both are dereferenced. Any other state
  // needs at least one: approved A and seen B print "A -> B", while a new item prints just the
  // digest seen.
  if (e.State() == pinning::PinState::kChanged) return e.pinned->digest + " -> " + e.observed->digest;
  return e.pinned ? e.pinned->digest : e.observed->digest;
}

// Load has two layers of result: an error, or a success that may still be empty when the server
// has no file. Both become errors here, so callers always get a real PinFile.
Result<pinning::PinFile> loadExisting(const pinning::PinStore& store, const std::string& server) {
  auto loaded = store.Load(server);
  if (!loaded) return loaded.error();
  if (!*loaded) return Error("no pin file for server " + server + " in " + store.dir());
  return std::move(**loaded);
}

Result<void> listPins(const State& state, const Invocation& inv, const Streams& streams) {
  if (inv.args.size() > 1) return Error("pins list takes at most one argument, a SERVER");
  auto store = storeOf(state);
  if (!store) return store.error();
  std::vector<std::string> servers;
  if (inv.args.empty()) {
    auto all = store->Servers();
    if (!all) return all.error();
    servers = std::move(*all);
  } else {
    servers.push_back(inv.args[0]);
  }
  // Rows are collected and written at the end, so a file that fails to load leaves no partial
  // table on the output.
  std::string out = "SERVER\tKIND\tNAME\tSTATE\tDIGEST\n";
  for (const std::string& server : servers) {
    auto file = loadExisting(*store, server);
    if (!file) return file.error();
    for (const auto& [key, entry] : file->items) {
      out += server + "\t" + entry.kind + "\t" + entry.name + "\t" + stateName(entry.State()) + "\t" + digestText(entry) +
             "\n";
    }
  }
  streams.out(out);
  return Ok();
}

Result<void> diffPin(const State& state, const Invocation& inv, const Streams& streams) {
  if (inv.args.size() != 2) return Error("pins diff takes two arguments, SERVER and TOOL");
  auto store = storeOf(state);
  if (!store) return store.error();
  auto file = loadExisting(*store, inv.args[0]);
  if (!file) return file.error();
  bool found = false;
  for (const auto& [key, entry] : file->items) {
    // The match is on the name, not on the map key, and the loop goes on after a hit: items of
    // different kinds that share a name are each shown.
    if (entry.name != inv.args[1]) continue;
    found = true;
    // A new item has an empty `before`, so its whole definition shows as added. An item with
    // nothing observed compares `before` with itself, which gives the "unchanged" line below.
    const std::string before = entry.pinned ? entry.pinned->definition.dump(2) + "\n" : std::string();
    const std::string after = entry.observed ? entry.observed->definition.dump(2) + "\n" : before;
    const std::string label = inv.args[0] + " " + key;
    std::string diff = pinning::UnifiedDiff(
        before, after, "approved " + label + " " + (entry.pinned ? entry.pinned->digest : std::string("(none)")),
        "seen " + label + " " + (entry.observed ? entry.observed->digest : entry.pinned->digest));
    streams.out(diff.empty() ? key + ": unchanged since it was approved (" + entry.pinned->digest + ")\n" : diff);
  }
  if (!found) return Error("server " + inv.args[0] + " has no pinned item named " + inv.args[1]);
  return Ok();
}

Result<void> approvePins(const State& state, const Invocation& inv, const Streams& streams) {
  if (inv.args.empty()) return Error("pins approve takes a SERVER and optionally the TOOLs to approve");
  auto store = storeOf(state);
  if (!store) return store.error();
  const std::string& server = inv.args[0];
  // The set drops repeated names; when it is empty, every item is meant.
  const std::set<std::string> wanted(inv.args.begin() + 1, inv.args.end());
  std::set<std::string> matched;
  std::string report;
  // The callback edits the loaded file, and its result says whether to write it back. `matched`
  // and `report` live outside because they are read after Update returns.
  auto updated = store->Update(server, [&](pinning::PinFile& file) {
    bool modified = false;
    for (auto& [key, entry] : file.items) {
      if (!wanted.empty() && wanted.count(entry.name) == 0) continue;
      // Recorded before the check for something pending, so naming an item that is already
      // approved is not reported as unknown.
      matched.insert(entry.name);
      if (!entry.observed) continue;
      // Moving from a std::optional leaves it engaged, so the reset is what marks the entry as no
      // longer pending.
      entry.pinned = std::move(entry.observed);
      entry.observed.reset();
      report += "approved " + key + " " + entry.pinned->digest + "\n";
      modified = true;
    }
    // Nothing written unless every name given exists: a typo must not
    // look like an approval.
    for (const std::string& name : wanted) {
      if (matched.count(name) == 0) return false;
    }
    return modified;
  });
  if (!updated) return updated.error();
  // A false from the callback can mean an unknown name or simply nothing pending; this second pass
  // tells the two apart. With names "a" and "typo", "a" was already moved in memory, but its
  // report line is dropped here along with the change.
  for (const std::string& name : wanted) {
    if (matched.count(name) == 0) {
      return Error("server " + server + " has no pinned or pending item named " + name + "; nothing was approved");
    }
  }
  streams.out(report.empty() ? "nothing to approve for server " + server + "\n" : report);
  return Ok();
}

Result<void> resetPins(const State& state, const Invocation& inv, const Streams& streams) {
  if (inv.args.size() != 1) return Error("pins reset takes exactly one argument, the SERVER");
  auto store = storeOf(state);
  if (!store) return store.error();
  if (auto r = store->Reset(inv.args[0]); !r) return r.error();
  streams.out("removed the pins of server " + inv.args[0] + "; its next discovery pins what it offers then\n");
  return Ok();
}

}  // namespace

std::unique_ptr<Command> NewPinsCommand(State& state) {
  auto pins = std::make_unique<Command>(
      "pins", "Review and approve pinned tool definitions",
      "Review the tool, prompt and resource template definitions that tool pinning recorded in pinning.dir,\n"
      "see how a changed one differs from what was approved, and approve it. A running gateway picks up\n"
      "approvals within a second, or at once on SIGHUP.");
  struct Sub {
    const char* use;
    const char* short_help;
    Result<void> (*run)(const State&, const Invocation&, const Streams&);
  };
  const Sub subs[] = {
      {"list [SERVER]", "List pinned items: kind, name, state (pinned, changed, new) and digest", &listPins},
      {"diff SERVER TOOL", "Show how an item changed since it was approved (unified diff)", &diffPin},
      {"approve SERVER [TOOL...]", "Approve the definitions seen last (of the named items, or of all)", &approvePins},
      {"reset SERVER", "Forget a server's pins; its next discovery pins what it offers then", &resetPins},
  };
  for (const Sub& sub : subs) {
    auto cmd = std::make_unique<Command>(sub.use, sub.short_help);
    cmd->SetArgs(Command::Args::kAny);
    // `run` is copied because the table is gone once this function returns; `state` is held by
    // reference and must outlive the command.
    cmd->SetAction([&state, run = sub.run](const Invocation& inv, const Streams& streams) {
      return run(state, inv, streams);
    });
    pins->AddCommand(std::move(cmd));
  }
  return pins;
}

}  // namespace tarnwell::cli
