// Dependency levels of the plugin graph, and the text helpers of the runner.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plugin/plugin_dag.h"
#include "plugin/plugin_process.h"

namespace tessary::plugin {
namespace {

using config::PluginConfig;

// Checks how plugins are sorted into dependency levels, how command lines and output text are
// split and trimmed, and when a deadline counts as passed. The level cases build small
// configurations and compare them through levels_of, which turns either the levels or the
// configuration error into one string.
PluginConfig plugin(std::string name, std::vector<std::string> deps = {}) {
  PluginConfig p;
  p.name = std::move(name);
  p.command = "true";
  p.depends_on = std::move(deps);
  return p;
}

// Levels as "A C|B|D", or the error text.
std::string levels_of(const std::vector<PluginConfig>& plugins) {
  auto levels = plugin_levels(plugins);
  if (!levels.ok()) return levels.error().display();
  std::string out;
  for (const auto& level : *levels) {
    if (!out.empty()) out += "|";
    for (size_t i = 0; i < level.size(); ++i) out += (i ? " " : "") + level[i]->name;
  }
  return out;
}

TEST(PluginLevelsTest, LevelsAndConfigurationErrors) {
  struct Case {
    const char* name;
    std::vector<PluginConfig> plugins;
    std::string expected;
  };
  // Within a level, plugins come in the order in which their last dependency was met, not in list
  // order: X needs B and Y needs A, and as A stands before B the second level is "Y X". With a
  // reused name, B waits for the second A, which itself waits for C, giving "A C|A|B". Unknown
  // dependencies are reported ahead of cycles.
  const Case cases[] = {
      {"empty", {}, ""},
      {"independent plugins keep their order", {plugin("B"), plugin("A")}, "B A"},
      {"chain with a join", {plugin("A"), plugin("B", {"A"}), plugin("C"), plugin("D", {"B", "C"})}, "A C|B|D"},
      {"ordered by the position of the last dependency",
       {plugin("A"), plugin("B"), plugin("X", {"B"}), plugin("Y", {"A"})}, "A B|Y X"},
      {"a dependency listed twice counts once met", {plugin("A"), plugin("B", {"A", "A"})}, "A|B"},
      {"a reused name refers to its last plugin", {plugin("A"), plugin("B", {"A"}), plugin("A", {"C"}), plugin("C")},
       "A C|A|B"},
      {"self dependency", {plugin("A"), plugin("S", {"S"})}, "Dependency cycle detected among plugins: [S]"},
      {"cycle and its dependents in list order", {plugin("A", {"B"}), plugin("B", {"A"}), plugin("C", {"A"})},
       "Dependency cycle detected among plugins: [A, B, C]"},
      {"first unknown dependency", {plugin("A", {"x"}), plugin("B", {"A", "y"})},
       "Plugin 'A' depends on unknown plugin 'x'"},
      {"unknown dependency before a cycle", {plugin("A", {"B"}), plugin("B", {"A", "nope"})},
       "Plugin 'B' depends on unknown plugin 'nope'"},
      {"built-in plugins are not plugins here", {plugin("A", {"runtime-globals"})},
       "Plugin 'A' depends on unknown plugin 'runtime-globals'"},
  };
  for (const Case& c : cases) EXPECT_EQ(levels_of(c.plugins), c.expected) << c.name;
}

TEST(CommandTextTest, SplitAndTrimAtUnicodeWhiteSpace) {
  EXPECT_EQ(split_command("  tessary-resolve \t js\u00a0 imports \n"),
            (std::vector<std::string>{"tessary-resolve", "js", "imports"}));
  EXPECT_EQ(split_command("a\u3000b\u2028c"), (std::vector<std::string>{"a", "b", "c"}));
  // Quotes have no meaning to the splitter: a quoted argument with a space becomes two words, and
  // the quote characters stay in them.
  EXPECT_EQ(split_command("caf\u00e9 --x=\"a b\""), (std::vector<std::string>{"caf\u00e9", "--x=\"a", "b\""}));
  EXPECT_TRUE(split_command(" \t\u3000 ").empty());
  EXPECT_EQ(trim_unicode_space("\u00a0 {\"id\":1}\t\u2003"), "{\"id\":1}");
  EXPECT_EQ(trim_unicode_space(" \u3000 "), "");
  EXPECT_EQ(trim_unicode_space("x"), "x");
}

TEST(DeadlineTest, LimitsBeyondTheClockMeanNone) {
  // So large a limit can't be added to the clock without overflow, so it yields no deadline, and
  // no deadline never expires. A limit of zero has already expired when it is checked.
  EXPECT_FALSE(deadline_after(UINT64_MAX).has_value());
  EXPECT_TRUE(deadline_after(60).has_value());
  EXPECT_TRUE(expired(deadline_after(0)));
  EXPECT_FALSE(expired(std::nullopt));
}

}  // namespace
}  // namespace tessary::plugin
