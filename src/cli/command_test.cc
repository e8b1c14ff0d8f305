/*
 * Checks routing, error texts and help layout by running word lists through Command::Execute on
 * one small tree. Actions and the pre-run append to ran_ and the streams append to out_ and err_,
 * so a test reads from these strings what ran, in which order and with which arguments. run clears
 * them first, which lets one fixture serve many command lines.
 */
#include "cli/command.h"

#include <gtest/gtest.h>

namespace tarnwell::cli {
namespace {

// A tree shaped like the product's: a runnable root with a persistent
// --config-path and a pre-run, a leaf subcommand, a group without an action
// and a leaf below it that takes no arguments. Every action records itself.
class CommandTreeTest : public ::testing::Test {
 protected:
  CommandTreeTest() : root_("tool", "short", "long text") {
    root_.AddPersistentFlag({.name = "config-path", .usage = "dir", .value_type = "string"});
    // The lambda holds this, so it writes to the fixture's own strings and reads fail_pre_run_ at
    // the time of the run, not of the setup.
    root_.SetPersistentPreRun([this](const Invocation&, const Streams&) -> Result<void> {
      // Recorded before the failure is returned, so a failed pre-run still leaves its trace.
      ran_ += "pre;";
      if (fail_pre_run_) return Error("pre-run failed");
      return Ok();
    });
    root_.SetAction(record("root"));
    auto leaf = std::make_unique<Command>("leaf", "A leaf");
    leaf->SetAction(record("leaf"));
    root_.AddCommand(std::move(leaf));
    auto group = std::make_unique<Command>("group", "A group");
    auto inner = std::make_unique<Command>("inner", "An inner leaf");
    inner->SetArgs(Command::Args::kNone);
    inner->SetAction(record("inner"));
    group->AddCommand(std::move(inner));
    root_.AddCommand(std::move(group));
  }

  // The entry is name(config-path,arg,...): "leaf a b" without the flag records "leaf(,a,b);".
  // name is copied into the closure, which outlives this call.
  Action record(std::string name) {
    return [this, name](const Invocation& inv, const Streams&) -> Result<void> {
      ran_ += name + "(" + inv.FlagValue("config-path");
      for (const auto& a : inv.args) ran_ += "," + a;
      ran_ += ");";
      return Ok();
    };
  }

  // Execute keeps its results in local values, not in the tree, so root_ can be run again; just
  // the recorded texts need clearing.
  Result<void> run(const std::vector<std::string>& args) {
    ran_.clear();
    out_.clear();
    err_.clear();
    return Command::Execute(root_, args, Streams{.out = [this](std::string_view s) { out_ += s; },
                                                 .err = [this](std::string_view s) { err_ += s; }});
  }

  Command root_;
  bool fail_pre_run_ = false;
  std::string ran_, out_, err_;
};

TEST_F(CommandTreeTest, Routing) {
  struct Case {
    std::vector<std::string> args;
    std::string want_ran;   // actions in order; "" when only help was printed
    std::string want_help;  // first line of the help printed to out, or ""
    std::string want_error;
  };
  const Case cases[] = {
      {{}, "pre;root();", "", ""},
      {{"leaf"}, "pre;leaf();", "", ""},
      {{"leaf", "a", "b"}, "pre;leaf(,a,b);", "", ""},
      {{"--config-path", "d", "leaf"}, "pre;leaf(d);", "", ""},
      {{"leaf", "--config-path=d"}, "pre;leaf(d);", "", ""},
      {{"group", "inner", "--config-path", "d"}, "pre;inner(d);", "", ""},
      // A flag's value is never mistaken for a command.
      {{"--config-path", "leaf"}, "pre;root(leaf);", "", ""},
      {{"--", "leaf"}, "pre;root(,leaf);", "", ""},
      // Help never runs the pre-run.
      {{"-h"}, "", "long text", ""},
      {{"leaf", "--help"}, "", "A leaf", ""},
      {{"--help=false", "leaf"}, "pre;leaf();", "", ""},
      {{"group"}, "", "A group", ""},  // no action of its own
      {{"group", "nope"}, "", "A group", ""},
      // Parse errors.
      {{"bogus"}, "", "", "unknown command \"bogus\" for \"tool\""},
      {{"bogus", "--help"}, "", "", "unknown command \"bogus\" for \"tool\""},
      // Close names are suggested: edit distance 2 or less, or a prefix, any case.
      {{"laef"}, "", "", "unknown command \"laef\" for \"tool\"\n\nDid you mean this?\n\tleaf\n"},
      {{"GR"}, "", "", "unknown command \"GR\" for \"tool\"\n\nDid you mean this?\n\tgroup\n"},
      {{"lea"}, "", "", "unknown command \"lea\" for \"tool\"\n\nDid you mean this?\n\tleaf\n"},
      {{"leaf", "--bogus"}, "", "", "unknown flag: --bogus"},
      {{"--help", "--bogus=1"}, "", "", "unknown flag: --bogus"},
      {{"-x"}, "", "", "unknown shorthand flag: 'x' in -x"},
      {{"-hx"}, "", "", "unknown shorthand flag: 'x' in -x"},
      {{"leaf", "--config-path"}, "", "", "flag needs an argument: --config-path"},
      {{"---x"}, "", "", "bad flag syntax: ---x"},
      {{"--help=maybe"}, "", "",
       "invalid argument \"maybe\" for \"-h, --help\" flag: strconv.ParseBool: parsing \"maybe\": invalid syntax"},
      {{"group", "inner", "extra"}, "", "", "unknown command \"extra\" for \"tool group inner\""},
  };
  for (const Case& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    // Names the command line in the message of a failed check, since the cases share the same
    // lines of code.
    SCOPED_TRACE(joined);
    auto r = run(c.args);
    EXPECT_EQ(ran_, c.want_ran);
    // With nothing printed, find returns npos and the whole empty text is compared with "".
    EXPECT_EQ(out_.substr(0, out_.find('\n')), c.want_help);
    if (c.want_error.empty()) {
      EXPECT_TRUE(r) << r.error();
    } else {
      // Ends the test at once when an expected error is absent, so the next line does not ask a
      // success for its error.
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), c.want_error);
    }
    // Execute hands errors back to its caller and does not write them to err itself.
    EXPECT_EQ(err_, "");
  }
}

TEST_F(CommandTreeTest, PreRunErrorStopsTheAction) {
  fail_pre_run_ = true;
  auto r = run({"leaf"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "pre-run failed");
  // Without "leaf();" after it, this shows that the action was skipped.
  EXPECT_EQ(ran_, "pre;");
}

TEST_F(CommandTreeTest, HelpLayout) {
  // group has no action, so the usage shows just the "[command]" line; --config-path comes under
  // Global Flags because it is inherited from the root.
  ASSERT_TRUE(run({"group", "--help"}));
  EXPECT_EQ(out_,
            "A group\n"
            "\n"
            "Usage:\n"
            "  tool group [command]\n"
            "\n"
            "Available Commands:\n"
            "  inner       An inner leaf\n"
            "\n"
            "Flags:\n"
            "  -h, --help   help for group\n"
            "\n"
            "Global Flags:\n"
            "      --config-path string   dir\n"
            "\n"
            "Use \"tool group [command] --help\" for more information about a command.\n");
  // leaf has an action and no children, so it gets the "[flags]" line and neither a command list
  // nor the final hint.
  ASSERT_TRUE(run({"leaf", "-h"}));
  EXPECT_EQ(out_,
            "A leaf\n"
            "\n"
            "Usage:\n"
            "  tool leaf [flags]\n"
            "\n"
            "Flags:\n"
            "  -h, --help   help for leaf\n"
            "\n"
            "Global Flags:\n"
            "      --config-path string   dir\n");
}

}  // namespace
}  // namespace tarnwell::cli
