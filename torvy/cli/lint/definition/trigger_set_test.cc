/*
 * Checks which paths and interpreter lines select which values, from single patterns up to whole
 * file types with inheritance. The sets are filled, compiled and then queried, and results are
 * compared as ordered lists, so the tests also pin that matches come back in order of addition.
 * Patterns that are refused must leave the numbering of later ones intact, since positions tie
 * each pattern to its values.
 */
#include "torvy/cli/lint/definition/trigger_set.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "torvy/base/version/log_capture_test_util.h"
#include "torvy/cli/lint/definition/file_type_triggers.h"
#include "torvy/cli/lint/definition/lint_settings.h"
#include "torvy/cli/lint/definition/shebang_set.h"

namespace torvy::cli::lint {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Copies the values out of the returned pointers, which point into the set, so that whole lists
// can be compared.
std::vector<int> Matches(const TriggerSet<int>& set, const std::string& path) {
  std::vector<int> out;
  for (const int* value : set.Match(path)) out.push_back(*value);
  return out;
}

TEST(TriggerSetTest, EqualExpressionsShareOnePattern) {
  TriggerSet<int> set;
  set.AddGlob("**/*.py", 1);
  // Placed between the two equal globs, so value 3 has to go back to position 0 instead of the
  // newest list. The result is {1, 3} at position 0 and {2} at position 1.
  set.AddRegex("^x$", 2);
  set.AddGlob("**/*.py", 3);
  set.Compile();
  ASSERT_EQ(set.values().size(), 2u);
  EXPECT_THAT(set.values()[0], ElementsAre(1, 3));
  EXPECT_THAT(Matches(set, "a/b.py"), ElementsAre(1, 3));
  EXPECT_THAT(Matches(set, "x"), ElementsAre(2));
}

TEST(TriggerSetTest, PatternForms) {
  TriggerSet<int> set;
  set.AddFilename("a+b.txt", 1);
  set.AddPath("build", 2);
  set.AddPath("*.gen.go", 3);
  set.AddPath("**/*.pb.go", 4);
  set.AddGlob("docs/*.md", 5);
  set.Compile();
  struct Case {
    std::string path;
    std::vector<int> values;
  } cases[] = {
      {"a+b.txt", {1}},     {"x/y/a+b.txt", {1}}, {"aab.txt", {}},
      {"xa+b.txt", {}},     {"build", {2}},       {"build/x/y.c", {2}},
      {"buildx", {}},       {"x/build", {}},      {"a.gen.go", {3}},
      {"sub/a.gen.go", {}}, {"a.pb.go", {4}},     {"s/t/a.pb.go", {4}},
      {"docs/a.md", {5}},   {"docs/x/a.md", {}},  {"y/docs/a.md", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(Matches(set, c.path), c.values);
  }
}

TEST(TriggerSetTest, RejectedPatternsAreLoggedAndSkipped) {
  base::LogCapture log;
  TriggerSet<int> set;
  set.AddRegex("(", 1);
  // The C++ literal holds one backslash at its end. This glob already fails on translation, before
  // RE2 sees it, while "(" above is refused by RE2 itself.
  set.AddGlob("trailing\\", 2);
  set.AddRegex("^ok$", 3);
  set.Compile();
  EXPECT_THAT(log.text(), HasSubstr("warning"));
  EXPECT_THAT(log.text(), HasSubstr("Failed to add regex: missing )"));
  // The two refused patterns left no empty lists behind, so "^ok$" sits at position 0.
  ASSERT_EQ(set.values().size(), 1u);
  EXPECT_THAT(Matches(set, "ok"), ElementsAre(3));
}

TEST(ShebangSetTest, InterpreterLines) {
  ShebangSet set;
  set.Add(InterpreterLinePattern("python3"), {"python", nullptr});
  // "ALL" becomes "\w+", which must be followed by a blank or the end. In "#!/usr/bin/python3.8"
  // it stops at the dot and nothing matches, whereas "#!/usr/bin/env -S python3.8" still matches
  // through the word "env".
  set.Add(InterpreterLinePattern("ALL"), {"any", nullptr});
  set.Add(InterpreterLinePattern("all"), {"literal-all", nullptr});
  set.Add(InterpreterLinePattern("bash"), {"shell", nullptr});
  // Unlike in TriggerSet, an equal pattern gets its own number, so a bash line returns both
  // "shell" and "bats".
  set.Add(InterpreterLinePattern("bash"), {"bats", nullptr});
  // Refused without a word; the pairs added later keep their numbers.
  set.Add("(", {"broken", nullptr});
  // The plus signs must be quoted to be taken literally. "ALL" does not match "#!/opt/c++",
  // because "+" is no word character.
  set.Add(InterpreterLinePattern("c++"), {"cpp", nullptr});
  ASSERT_TRUE(set.Compile());
  // Seven additions less the refused one.
  ASSERT_EQ(set.entries().size(), 6u);

  struct Case {
    std::string line;
    std::vector<std::string> groups;
  } cases[] = {
      {"#!/usr/bin/python3", {"python", "any"}},
      {"#!/usr/bin/env python3", {"python", "any"}},
      {"#!/usr/bin/env python3 -u", {"python", "any"}},
      {"#!/usr/bin/python3.8", {}},
      {"#!python3", {}},
      {"#!/bin/sh", {"any"}},
      {"#!/usr/bin/env node", {"any"}},
      {"#!/usr/bin/all", {"any", "literal-all"}},
      {"#!/bin/bash\t-e", {"any", "shell", "bats"}},
      {"#!/opt/c++", {"cpp"}},
      {"# /bin/bash", {}},
      // Line ends of CR LF files.
      {"#!/bin/bash\r", {"any", "shell", "bats"}},
      {"#!/usr/bin/env python3\r\r", {"python", "any"}},
      // env's options and assignments come before the program it runs.
      {"#!/usr/bin/env -S bash -eu", {"any", "shell", "bats"}},
      {"#!/usr/bin/env -S python3 -u", {"python", "any"}},
      {"#!/usr/bin/env -Spython3", {"python", "any"}},
      {"#!/usr/bin/env --split-string=python3 -u", {"python", "any"}},
      {"#!/usr/bin/env -i python3", {"python", "any"}},
      {"#!/usr/bin/env - python3", {"python", "any"}},
      {"#!/usr/bin/env -vi -u HOME -C /tmp python3", {"python", "any"}},
      {"#!/usr/bin/env --unset HOME --chdir=/tmp python3", {"python", "any"}},
      {"#!/usr/bin/env -S PYTHONPATH=lib LANG=C python3", {"python", "any"}},
      {"#!/usr/bin/env -S -- /usr/bin/python3 -u", {"python", "any"}},
      {"#!/usr/bin/env -S python3.8", {"any"}},
      // The option's value is no program, and env alone runs none.
      {"#!/usr/bin/env -u python3", {"any"}},
      {"#!/usr/bin/env -S", {"any"}},
      {"#!/usr/bin/env -S VAR=1", {"any"}},
      {"#!/bin/sh -S python3", {"any"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::vector<std::string> groups;
    // A line can match both as written and with env's options passed over; each entry still
    // appears once, in order of addition.
    for (const auto* entry : set.Match(c.line)) groups.push_back(entry->first);
    EXPECT_EQ(groups, c.groups);
  }
}

TEST(FileTypeTriggersTest, ExtensionsMatchInTheCaseTheTypesIntend) {
  const std::vector<FileType> types = {
      {.name = "shell", .extensions = {"sh"}},
      {.name = "c", .extensions = {"c"}},
      {.name = "cpp", .extensions = {"C", "cc"}},
      {.name = "r", .extensions = {"R"}},
      {.name = "odd", .extensions = {"1"}},
  };
  // The map holds pointers into `types`, so that vector has to outlive it and must not reallocate.
  FileTypesByName by_name;
  for (const FileType& type : types) by_name.emplace(type.name, &type);
  TriggerSet<TriggerEntry> triggers;
  ShebangSet shebangs;
  // The null trigger is enough here, because only the group names are looked at.
  AddFileTypeTriggers(by_name, {"shell", "c", "cpp", "r", "odd"}, triggers,
                      shebangs, nullptr);
  triggers.Compile();
  auto groups = [&](const std::string& path) {
    std::vector<std::string> out;
    for (const TriggerEntry* entry : triggers.Match(path)) {
      out.push_back(entry->file_group_name);
    }
    return out;
  };
  EXPECT_THAT(groups("UP.SH"), ElementsAre("shell"));
  EXPECT_THAT(groups("dir/mixed.Sh"), ElementsAre("shell"));
  EXPECT_THAT(groups("a.sh"), ElementsAre("shell"));
  // Without a dot "SH" is a bare name and not an extension; "a.shx" below has a longer extension.
  EXPECT_THAT(groups("SH"), ElementsAre());
  EXPECT_THAT(groups("a.shx"), ElementsAre());
  // Another type spells ".C" itself, so ".c" keeps to its own case.
  EXPECT_THAT(groups("a.c"), ElementsAre("c"));
  EXPECT_THAT(groups("a.C"), ElementsAre("cpp"));
  // No type spells "CC", so "cc" may match in either case, unlike "c", whose capital form belongs
  // to cpp.
  EXPECT_THAT(groups("a.CC"), ElementsAre("cpp"));
  // An extension written with capitals means those capitals.
  EXPECT_THAT(groups("a.R"), ElementsAre("r"));
  EXPECT_THAT(groups("a.r"), ElementsAre());
  EXPECT_THAT(groups("page.1"), ElementsAre("odd"));
}

TEST(FileTypeTriggersTest, InheritedTypesAtDepthAndCycles) {
  const std::vector<FileType> types = {
      {.name = "top", .extensions = {"t"}, .inherit = {"mid"}},
      {.name = "mid", .filenames = {"MIDFILE"}, .inherit = {"low"}},
      {.name = "low", .regexes = {"^deep/"}, .shebangs = {"low"}},
      {.name = "a", .inherit = {"top", "b"}},
      {.name = "b", .inherit = {"a"}},
  };
  FileTypesByName by_name;
  for (const FileType& type : types) by_name.emplace(type.name, &type);

  TriggerSet<TriggerEntry> triggers;
  ShebangSet shebangs;
  // Only "top" is asked for; "mid" and "low" come in through two steps of inheritance. Each entry
  // carries the name of the type that owns the pattern, not the one requested.
  AddFileTypeTriggers(by_name, {"top"}, triggers, shebangs, nullptr);
  triggers.Compile();
  shebangs.Compile();
  auto groups = [&](const std::string& path) {
    std::vector<std::string> out;
    for (const TriggerEntry* entry : triggers.Match(path)) {
      out.push_back(entry->file_group_name);
    }
    return out;
  };
  EXPECT_THAT(groups("x/y.t"), ElementsAre("top"));
  EXPECT_THAT(groups("x/MIDFILE"), ElementsAre("mid"));
  EXPECT_THAT(groups("deep/z"), ElementsAre("low"));
  ASSERT_EQ(shebangs.Match("#!/bin/low").size(), 1u);
  EXPECT_EQ(shebangs.Match("#!/bin/low")[0]->first, "low");

  // A requested name that is not in the map is an error, not an empty result.
  EXPECT_THROW(
      AddFileTypeTriggers(by_name, {"nope"}, triggers, shebangs, nullptr),
      std::out_of_range);

  // The cycle is given as a closed path, with its first type repeated at the end. "a" inherits
  // "top" first, but that branch ends at "low" without returning.
  EXPECT_THAT(FindInheritanceCycle(types, by_name), ElementsAre("a", "b", "a"));
  // The first three types leave out "a" and "b". The copy needs a map of its own, as the earlier
  // one points into `types`.
  const std::vector<FileType> acyclic(types.begin(), types.begin() + 3);
  FileTypesByName acyclic_by_name;
  for (const FileType& type : acyclic) {
    acyclic_by_name.emplace(type.name, &type);
  }
  EXPECT_THAT(FindInheritanceCycle(acyclic, acyclic_by_name), IsEmpty());
}

}  // namespace
}  // namespace torvy::cli::lint
