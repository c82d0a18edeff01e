/*
 * Checks the YAML text editing functions, largely by comparing whole input texts with whole output
 * texts, so that comments, quoting and sibling lines are checked together with the edit itself.
 * The editing functions take a document as a string and a path of keys, and return the new text,
 * or nullopt when they decline or find nothing to change. Tables of cases run through one loop
 * with a trace, so a mismatch names its case and the later cases still run. Text that does not
 * parse is a third outcome, an exception, checked last.
 */
#include "torvy/base/yaml/edit.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

namespace torvy::base {
namespace {

using ::testing::Optional;

// The step is the indentation of the first indented line, counted from column zero: three blanks
// before both `a:` and `b:` give 3. Empty lines and lines of blanks are passed over, which is why
// the fourth case yields 2 and not 3. A text with no indented line, or one indented with a tab,
// falls back to 2.
TEST(DetectIndentStep, UsesTheFirstDeeperLine) {
  struct Case {
    std::string text;
    int step;
  } cases[] = {
      {"", 2},
      {"a: 1", 2},
      {"a:\n    b: 1\n", 4},
      {"a:\n\n   \n  b: 1\n", 2},
      {"  a:\n  b:\n", 2},
      {"   a:\n   b:\n", 3},
      {"a:\n\tb: 1\n", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(DetectIndentStep(c.text), c.step);
  }
}

// New entries go in front of existing ones and missing keys are created. Indentation follows the
// document: a four-space file has its dashes at column 8, while dashes already in the key's column
// stay there. A one-line flow list is rewritten as a block list whose items keep their quotes.
TEST(EditYamlSequence, AddsEntriesKeepingEveryOtherLine) {
  struct Case {
    std::string label;
    std::string text;
    // Entries are values, not YAML source: `x: y` comes out in double quotes, since written plain
    // it would read back as a mapping.
    std::vector<std::string> entries;
    // nullopt covers values that are scalars or mappings, lists that span lines or hold mappings,
    // parents that are flow mappings or explicit nulls, and documents that are a scalar or a flow
    // mapping. A bare `lint:` is no explicit null and does get its keys.
    std::optional<std::string> expected;
  } cases[] = {
      {"before the existing entries",
       "# top\nlint:\n  enabled:\n    - a@1 # keep\n  disabled: [x]\n",
       {"b@2"},
       "# top\nlint:\n  enabled:\n    - b@2\n    - a@1 # keep\n"
       "  disabled: [x]\n"},
      {"missing keys at the end, final line feed added",
       "version: 0.1",
       {"b@2"},
       "version: 0.1\nlint:\n  enabled:\n    - b@2\n"},
      {"missing keys in an empty text",
       "",
       {"a"},
       "lint:\n  enabled:\n    - a\n"},
      {"missing inner key becomes the parent's first key",
       "lint:\n  disabled:\n    - x\n",
       {"a", "b"},
       "lint:\n  enabled:\n    - a\n    - b\n  disabled:\n    - x\n"},
      {"empty flow list loses its brackets",
       "lint:\n  enabled: []  # none\n",
       {"a"},
       "lint:\n  enabled:  # none\n    - a\n"},
      {"a flow list on its key's line becomes a block list",
       "lint:\n  enabled: [a, 'b c', \"d, e\"]  # mine\n  disabled: [x]\n",
       {"f"},
       "lint:\n  enabled: # mine\n    - f\n    - a\n    - 'b c'\n"
       "    - \"d, e\"\n  disabled: [x]\n"},
      {"a flow list over several lines is left alone",
       "lint:\n  enabled: [a,\n    b]\n",
       {"c"},
       std::nullopt},
      {"a flow list of mappings is left alone",
       "lint:\n  enabled: [{a: 1}]\n",
       {"c"},
       std::nullopt},
      {"empty value followed by a sibling",
       "lint:\n  enabled:\n  disabled:\n    - x\n",
       {"a"},
       "lint:\n  enabled:\n    - a\n  disabled:\n    - x\n"},
      {"four-space files get eight-space entries",
       "lint:\n    enabled:\n        - a\n",
       {"b"},
       "lint:\n    enabled:\n        - b\n        - a\n"},
      {"a scalar value is not a list",
       "lint:\n  enabled: a\n",
       {"b"},
       std::nullopt},
      {"a mapping value is not a list",
       "lint:\n  enabled:\n    a: 1\n",
       {"b"},
       std::nullopt},
      {"dashes in the key's column keep that column",
       "lint:\n  enabled:\n  - a\n  disabled: [x]\n",
       {"b"},
       "lint:\n  enabled:\n  - b\n  - a\n  disabled: [x]\n"},
      {"flow mapping parent", "lint: {}\n", {"a"}, std::nullopt},
      {"non-empty flow mapping parent",
       "lint: {disabled: [x]}\n",
       {"a"},
       std::nullopt},
      {"explicit null parent", "lint: ~\n", {"a"}, std::nullopt},
      {"null word parent with a sibling below",
       "lint: null\nversion: 1\n",
       {"a"},
       std::nullopt},
      {"empty parent takes its keys below it",
       "lint:\nversion: 1\n",
       {"a"},
       "lint:\n  enabled:\n    - a\nversion: 1\n"},
      {"flow mapping document", "{version: 1}\n", {"a"}, std::nullopt},
      {"scalar document", "hello\n", {"a"}, std::nullopt},
      {"quoting is the emitter's",
       "lint:\n  enabled:\n    - a\n",
       {"x: y"},
       "lint:\n  enabled:\n    - \"x: y\"\n    - a\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(EditYamlSequence(c.text, {"lint", "enabled"}, c.entries),
              c.expected);
  }
}

// The first key of a mapping entry shares the dash's line and the others line up beneath it: with
// the dash at column 4, `name` and `ref` both start at column 6.
TEST(RewriteSequenceText, WritesMappingEntriesAsBlocks) {
  YAML::Node entry;
  // Assigning through a key turns the empty node into a mapping. yaml-cpp keeps insertion order,
  // so `name` is written before `ref`.
  entry["name"] = "x";
  entry["ref"] = "v1";
  EXPECT_THAT(RewriteSequenceText("plugins:\n  sources:\n    - id: a\n",
                                  {"plugins", "sources"}, {entry}),
              Optional(std::string("plugins:\n  sources:\n    - name: x\n"
                                   "      ref: v1\n    - id: a\n")));
  // No entries: only the keys are created.
  EXPECT_THAT(RewriteSequenceText("a: 1\n", {"plugins", "sources"}, {}),
              Optional(std::string("a: 1\nplugins:\n  sources:\n")));
}

TEST(RemoveFromSequence, RemovesTheFirstMatchingEntry) {
  const std::string text =
      "lint:\n"
      "  enabled:\n"
      "    - \"quoted@1\"\n"
      "    - bare # note\n"
      "    - eslint@8.0.0 # pinned\n"
      "    - a.b@1\n"
      "    - axb@1\n"
      "  disabled:\n"
      "    - x\n";
  struct Case {
    std::string pattern;
    // A pattern that finds nothing and one that is no valid regular expression, such as
    // `(unclosed`, end in the same nullopt; the latter must not throw.
    std::optional<std::string> expected;
  } cases[] = {
      {EntryPattern("eslint"),
       "lint:\n  enabled:\n    - \"quoted@1\"\n    - bare # note\n"
       "    - a.b@1\n    - axb@1\n  disabled:\n    - x\n"},
      {EntryPattern("bare"), std::nullopt},
      {EntryPattern("quoted"), std::nullopt},
      // The dot is literal: axb stays.
      {VersionedEntryPattern("axb"),
       "lint:\n  enabled:\n    - \"quoted@1\"\n    - bare # note\n"
       "    - eslint@8.0.0 # pinned\n    - a.b@1\n  disabled:\n    - x\n"},
      {EntryPattern("a.b"),
       "lint:\n  enabled:\n    - \"quoted@1\"\n    - bare # note\n"
       "    - eslint@8.0.0 # pinned\n    - axb@1\n  disabled:\n    - x\n"},
      {"(unclosed", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    EXPECT_EQ(RemoveFromSequence(text, {"lint", "enabled"}, c.pattern, false),
              c.expected);
  }
}

TEST(RemoveFromSequence, EditsAOneLineFlowListAndLeavesOthersAlone) {
  const std::string one_line = "tools:\n  enabled: [a@1, b@2]\n";
  EXPECT_EQ(RemoveFromSequence(one_line, {"tools", "enabled"},
                               VersionedEntryPattern("a"), false),
            "tools:\n  enabled:\n    - b@2\n");
  // Removing the only item with the last argument true takes `enabled` along, but the parent
  // `tools:` stays although nothing is left beneath it.
  EXPECT_EQ(
      RemoveFromSequence("tools:\n  enabled: [b@2]\n", {"tools", "enabled"},
                         VersionedEntryPattern("b"), true),
      "tools:\n");
  // The brackets span several lines, so the list is not touched even though `a@1` would match.
  const std::string lines = "tools:\n  enabled: [\n    a@1,\n    b@2]\n";
  EXPECT_EQ(RemoveFromSequence(lines, {"tools", "enabled"},
                               VersionedEntryPattern("a"), false),
            std::nullopt);
}

// The removed entry is the last line of the text; the result must still end with the line break
// that closes `- a`.
TEST(RemoveFromSequence, KeepsTheFinalLineBreak) {
  EXPECT_THAT(RemoveFromSequence("lint:\n  enabled:\n    - a\n    - b@1\n",
                                 {"lint", "enabled"}, EntryPattern("b"), false),
              Optional(std::string("lint:\n  enabled:\n    - a\n")));
}

// The last argument decides what happens once the list is empty: true drops the `enabled:` line
// too, false leaves the key without a value. The pattern is plain `hook` because the entry has no
// version for EntryPattern to match.
TEST(RemoveFromSequence, CanRemoveTheKeyWithItsOnlyEntry) {
  const std::string text =
      "actions:\n  enabled:\n    - hook\n  disabled:\n    - other\n";
  EXPECT_THAT(RemoveFromSequence(text, {"actions", "enabled"}, "hook", true),
              Optional(std::string("actions:\n  disabled:\n    - other\n")));
  EXPECT_THAT(RemoveFromSequence(text, {"actions", "enabled"}, "hook", false),
              Optional(std::string(
                  "actions:\n  enabled:\n  disabled:\n    - other\n")));
  EXPECT_EQ(RemoveFromSequence(text, {"actions", "missing"}, "hook", true),
            std::nullopt);
}

// The predicate picks an entry by its parsed node, then the editor receives raw lines without
// their line breaks. The range runs through the line where the node ends, which here is the first
// line of the next entry, so `- id: b` arrives along with `a`. The editor must return that line as
// well, or the next entry loses its head.
TEST(ReplaceInSequence, HandsOverTheEntryThroughItsEndLine) {
  const std::string text =
      "plugins:\n  sources:\n    - id: a\n      ref: v1\n    - id: b\n"
      "      ref: v2\n";
  std::vector<std::string> seen;
  const auto result = ReplaceInSequence(
      text, {"plugins", "sources"},
      [](const YAML::Node& entry) {
        return entry["id"].as<std::string>() == "a";
      },
      [&seen](std::vector<std::string> lines) {
        seen = lines;
        for (std::string& line : lines) {
          if (line == "      ref: v1") line = "      ref: v3";
        }
        return lines;
      });
  EXPECT_THAT(seen, ::testing::ElementsAre("    - id: a", "      ref: v1",
                                           "    - id: b"));
  EXPECT_THAT(result, Optional(std::string(
                          "plugins:\n  sources:\n    - id: a\n      ref: v3\n"
                          "    - id: b\n      ref: v2\n")));
  // With no entry accepted the result is nullopt, not the unchanged text, so a caller can tell
  // that nothing matched.
  EXPECT_EQ(
      ReplaceInSequence(
          text, {"plugins", "sources"}, [](const YAML::Node&) { return false; },
          [](std::vector<std::string> lines) { return lines; }),
      std::nullopt);
}

// The flag asks for the comment on the key's own line. Without it the comment goes above the key
// at the key's indentation, two blanks for `enabled`. An absent key gives nullopt and is not
// created, unlike in EditYamlSequence.
TEST(AddCommentToKey, ShortCommentsShareTheKeyLine) {
  const std::string text = "version: 0.1\nlint:\n  enabled:\n    - a\n";
  EXPECT_THAT(AddCommentToKey(text, {"lint"}, "Linters to run", true),
              Optional(std::string("version: 0.1\nlint: # Linters to run\n"
                                   "  enabled:\n    - a\n")));
  EXPECT_THAT(AddCommentToKey(text, {"lint", "enabled"}, "on", false),
              Optional(std::string("version: 0.1\nlint:\n  # on\n  enabled:\n"
                                   "    - a\n")));
  EXPECT_EQ(AddCommentToKey(text, {"runtimes"}, "x", true), std::nullopt);
}

TEST(AddCommentToKey, LongCommentsWrapAboveTheKey) {
  std::string comment;
  // Ten words of five characters and twenty of six, with blanks between, make 199. Filled greedily
  // to 100 columns including `# `, they split into word0 to word14 (96 columns), word15 to word28
  // (99) and word29: three comment lines, seven with the four original ones.
  for (int i = 0; i < 30; ++i) comment += "word" + std::to_string(i) + " ";
  comment.pop_back();
  const auto result = AddCommentToKey(
      "version: 0.1\nlint:\n  enabled:\n    - a\n", {"lint"}, comment, true);
  ASSERT_TRUE(result.has_value());
  const std::vector<std::string> expected_head = {"version: 0.1"};
  std::vector<std::string> lines;
  std::stringstream stream(*result);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  // Fatal on a mismatch, because the indexing below relies on these lines being there.
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[0], "version: 0.1");
  std::string rejoined;
  for (int i = 1; i <= 3; ++i) {
    SCOPED_TRACE(lines[i]);
    EXPECT_LE(lines[i].size(), 100u);
    ASSERT_EQ(lines[i].rfind("# ", 0), 0u);
    // Drops the `# ` marker and puts back the blank that each wrap replaced, so no word may be
    // lost, split or reordered.
    rejoined += (i > 1 ? " " : "") + lines[i].substr(2);
  }
  EXPECT_EQ(rejoined, comment);
  EXPECT_EQ(lines[4], "lint:");
  // The first line is full: one more word would pass the width.
  EXPECT_GT(
      lines[1].size() + 1 + lines[2].substr(2, lines[2].find(' ') - 2).size(),
      100u);
}

// The open bracket makes parsing itself fail. Callers have to handle this exception apart from
// nullopt, which stands for documents that parse but are not edited.
TEST(Edits, InvalidYamlRaisesTheParserError) {
  EXPECT_THROW(EditYamlSequence("a: [\n", {"a"}, {"x"}), YAML::ParserException);
  EXPECT_THROW(RemoveFromSequence("a: [\n", {"a"}, "x", false),
               YAML::ParserException);
}

}  // namespace
}  // namespace torvy::base
