#include "torvy/base/strings/template.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace torvy::base {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Resolves `text` and expects it to throw UnknownTokensException.
UnknownTokensException ExpectUnknown(const TemplateResolver& resolver,
                                     std::string_view text) {
  std::set<std::string> used;
  try {
    resolver.Resolve(text, used);
  } catch (const UnknownTokensException& e) {
    return e;
  }
  ADD_FAILURE() << "no UnknownTokensException for " << text;
  return UnknownTokensException({}, {}, "");
}

TEST(TemplateResolverTest, ResolvesTokens) {
  TemplateResolver resolver;
  resolver.AddReplacements({{"x", "1"}, {"file", "src/a b.cc"}, {"", "E"}});
  const struct {
    std::string in;
    std::string expect;
    std::set<std::string> used;
  } specs[] = {
      {"a${x}b", "a1b", {"x"}},
      {"$${x}", "$1", {"x"}},
      {"${x}${x} ${file}", "11 src/a b.cc", {"file", "x"}},
      {"plain $x {x} $ {}", "plain $x {x} $ {}", {}},
      {"${}", "E", {""}},
      {"", "", {}},
      {"}${x}}", "}1}", {"x"}},
  };
  for (const auto& spec : specs) {
    SCOPED_TRACE(spec.in);
    std::set<std::string> used;
    EXPECT_EQ(resolver.Resolve(spec.in, used), spec.expect);
    EXPECT_EQ(used, spec.used);
  }
}

TEST(TemplateResolverTest, ValuesAreNeverExpandedAgain) {
  TemplateResolver resolver;
  resolver.AddReplacements({{"a", "${b}"}, {"b", "B"}, {"d", "$"}});
  std::set<std::string> used;
  EXPECT_EQ(resolver.Resolve("${a}-${b}", used), "${b}-B");
  // A value ending in '$' does not join the following "{b}" into a token.
  EXPECT_EQ(resolver.Resolve("${d}{b}", used), "${b}");
}

TEST(TemplateResolverTest, UnmatchedOpeningBraceAsksNoReplacer) {
  TemplateResolver resolver;
  int calls = 0;
  resolver.Add([&calls](std::string_view) -> ReplacerAnswer {
    ++calls;
    return std::string("v");
  });
  for (std::string_view text : {"${x", "${x} ${y", "${"}) {
    SCOPED_TRACE(text);
    std::set<std::string> used;
    try {
      resolver.Resolve(text, used);
      ADD_FAILURE() << "no exception";
    } catch (const UnknownTokensException&) {
      ADD_FAILURE() << "wrong exception";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), "Unmatched opening brace: " + std::string(text));
    }
    EXPECT_THAT(used, IsEmpty());
  }
  EXPECT_EQ(calls, 0);
}

TEST(TemplateResolverTest, UnknownTokensAreListedTogether) {
  TemplateResolver resolver;
  resolver.AddReplacements({{"x", "1"}});

  const UnknownTokensException one = ExpectUnknown(resolver, "${x} ${y}");
  EXPECT_STREQ(one.what(), "Unknown token 'y' in ${x} ${y}\n");
  EXPECT_THAT(one.tokens(), ElementsAre("y"));
  EXPECT_EQ(one.template_text(), "${x} ${y}");

  const UnknownTokensException two = ExpectUnknown(resolver, "${y} ${y}");
  EXPECT_STREQ(two.what(), "Unknown tokens 'y,y' in ${y} ${y}\n");
  EXPECT_THAT(two.tokens(), ElementsAre("y", "y"));

  const UnknownTokensException empty = ExpectUnknown(TemplateResolver(), "${}");
  EXPECT_THAT(empty.tokens(), ElementsAre(""));
}

TEST(TemplateResolverTest, ExceptionWithoutHintsHasOneLine) {
  UnknownTokensException e({"a", "b"}, {}, "${a}${b}");
  EXPECT_STREQ(e.what(), "Unknown tokens 'a,b' in ${a}${b}");
}

TEST(TemplateResolverTest, AllowUnknownLeavesUnknownTokens) {
  TemplateResolver resolver;
  resolver.AddReplacements({{"x", "1"}});
  std::set<std::string> used;
  EXPECT_EQ(resolver.Resolve("${y}-${x}-${z${x}", used, /*allow_unknown=*/true),
            "${y}-1-${z${x}");
  EXPECT_THAT(used, ElementsAre("x"));
  EXPECT_THROW(resolver.Resolve("${y}${x", used, /*allow_unknown=*/true),
               std::runtime_error);
}

TEST(TemplateResolverTest, LaterReplacerWins) {
  TemplateResolver resolver;
  resolver.AddReplacements({{"x", "first"}, {"y", "only-first"}});
  resolver.AddReplacements({{"x", "second"}});
  std::set<std::string> used;
  EXPECT_EQ(resolver.Resolve("${x} ${y}", used), "second only-first");
}

TEST(TemplateResolverTest, UnavailableStopsTheResolution) {
  TemplateResolver resolver;
  resolver.AddReplacements({{"x", "1"}, {"gone", "never asked"}});
  resolver.Add([](std::string_view token) -> ReplacerAnswer {
    if (token == "gone") return ReplacerResult::kUnavailable;
    return ReplacerResult::kNotFound;
  });
  std::set<std::string> used;
  EXPECT_EQ(resolver.Resolve("${x} ${gone}", used), std::nullopt);
  // Even an unknown token after it does not throw.
  EXPECT_EQ(resolver.Resolve("${gone} ${unknown}", used), std::nullopt);
  EXPECT_EQ(resolver.Resolve("${x}", used), "1");
}

TEST(TemplateResolverTest, NearMatchesBecomeHintLines) {
  TemplateResolver resolver;
  resolver.Add([](std::string_view token) -> ReplacerAnswer {
    if (token == "fil") return NearMatch{"did you mean '${file}'?"};
    return ReplacerResult::kNotFound;
  });
  resolver.Add([](std::string_view token) -> ReplacerAnswer {
    if (token == "fil") return NearMatch{"second hint"};
    if (token == "known") return NearMatch{"not used: a later value wins"};
    return ReplacerResult::kNotFound;
  });
  resolver.AddReplacements({{"known", "k"}});
  std::set<std::string> used;
  EXPECT_EQ(resolver.Resolve("${known}", used), "k");

  const UnknownTokensException e = ExpectUnknown(resolver, "${fil} ${zz}");
  EXPECT_STREQ(e.what(),
               "Unknown tokens 'fil,zz' in ${fil} ${zz}\n"
               " - second hint\n"
               " - did you mean '${file}'?\n");
}

TEST(TemplateResolverTest, RepeatedTokenIsAskedOnce) {
  TemplateResolver resolver;
  int handed_out = 0;
  resolver.Add([&handed_out](std::string_view token) -> ReplacerAnswer {
    if (token != "tmpfile") return ReplacerResult::kNotFound;
    return "/tmp/f" + std::to_string(++handed_out);
  });
  std::set<std::string> used;
  EXPECT_EQ(resolver.Resolve("-o ${tmpfile} && cat ${tmpfile}", used),
            "-o /tmp/f1 && cat /tmp/f1");
  EXPECT_EQ(handed_out, 1);
}

TEST(TemplateResolverTest, ResolverIsCopiedWithItsReplacers) {
  TemplateResolver resolver;
  resolver.AddReplacements({{"x", "1"}});
  TemplateResolver copy = resolver;
  copy.AddReplacements({{"x", "2"}});
  std::set<std::string> used;
  EXPECT_EQ(resolver.Resolve("${x}", used), "1");
  EXPECT_EQ(copy.Resolve("${x}", used), "2");
}

TEST(TemplateReplacerTest, ExactCaseSensitiveKeys) {
  Replacer replacer = CreateTemplateReplacer({{"Key", "v"}});
  EXPECT_EQ(std::get<std::string>(replacer("Key")), "v");
  for (std::string_view token : {"key", "Key ", "", "Ke"}) {
    SCOPED_TRACE(token);
    EXPECT_EQ(std::get<ReplacerResult>(replacer(token)),
              ReplacerResult::kNotFound);
  }
}

TEST(PositionalReplacerTest, Tokens) {
  TemplateResolver resolver;
  resolver.Add(CreateOneBasedPositionalReplacer({"one", "two"}));
  const struct {
    std::string in;
    std::string expect;
  } specs[] = {
      {"${1}", "one"},  {"${2}", "two"},  {"${ 2 }", "two"},
      {"${+2}", "two"}, {"${02}", "two"}, {"${1}${2}", "onetwo"},
  };
  for (const auto& spec : specs) {
    SCOPED_TRACE(spec.in);
    std::set<std::string> used;
    EXPECT_EQ(resolver.Resolve(spec.in, used), spec.expect);
  }
}

TEST(PositionalReplacerTest, OutOfRangeNumbersGetAHint) {
  TemplateResolver resolver;
  resolver.Add(CreateOneBasedPositionalReplacer({"one", "two"}));
  EXPECT_STREQ(ExpectUnknown(resolver, "${3}").what(),
               "Unknown token '3' in ${3}\n"
               " - '${3}' is out of valid range. Numerical tokens should be "
               "between 1 and 2\n");
  EXPECT_STREQ(ExpectUnknown(resolver, "${+0}").what(),
               "Unknown token '+0' in ${+0}\n"
               " - '${0}' is out of valid range. Numerical tokens should be "
               "between 1 and 2\n");
}

TEST(PositionalReplacerTest, NonNumbersAreNotFound) {
  Replacer replacer = CreateOneBasedPositionalReplacer({"one"});
  for (std::string_view token : {"", "-1", "-0", "1a", "a1", "1.0", "+ 1",
                                 "++1", "x", "18446744073709551616"}) {
    SCOPED_TRACE(token);
    ASSERT_TRUE(std::holds_alternative<ReplacerResult>(replacer(token)));
    EXPECT_EQ(std::get<ReplacerResult>(replacer(token)),
              ReplacerResult::kNotFound);
  }
  // The largest 64-bit number is a number, merely out of range.
  EXPECT_TRUE(
      std::holds_alternative<NearMatch>(replacer("18446744073709551615")));
}

TEST(EnvironmentReplacerTest, Tokens) {
  const std::vector<std::string> environment = {
      "FOO=foo", "HOME=/home/me", "EMPTY=", "EQ=a=b", "FOO=second", "BROKEN"};
  TemplateResolver resolver;
  resolver.Add(GetInheritedEnvironmentReplacer({{"OVER", "o"}, {"FOO", "F"}},
                                               environment));
  const struct {
    std::string in;
    std::string expect;
  } specs[] = {
      {"${env.FOO}", "F"},  // overrides win over the environment
      {"${env.OVER}", "o"},
      {"${env.HOME}", "/home/me"},
      {"${home}", "/home/me"},
      {"${path}", ""},
      {"${env.EMPTY}", ""},
      {"${env.EMPTY:-d}", ""},
      {"${env.EQ}", "a=b"},
      {"${env.NOPE:-bar}", "bar"},
      {"${env.NOPE:-}", ""},
      {"${env.NOPE:-a:-b}", "a:-b"},
      {"${env.HOME:-x}", "/home/me"},
      {"${env.NOPE:x:-y}", "y"},
  };
  for (const auto& spec : specs) {
    SCOPED_TRACE(spec.in);
    std::set<std::string> used;
    EXPECT_EQ(resolver.Resolve(spec.in, used), spec.expect);
  }
  for (std::string_view text : {"${env.NOPE}", "${env.BROKEN}", "${HOME}",
                                "${Home}", "${env:FOO}", "${path:-x}"}) {
    SCOPED_TRACE(text);
    ExpectUnknown(resolver, text);
  }
}

TEST(EnvironmentReplacerTest, ShortFormsOfUnsetVariablesAreEmpty) {
  const char* const environment[] = {"USER=me", nullptr};
  TemplateResolver resolver;
  resolver.Add(GetInheritedEnvironmentReplacer({}, environment));
  std::set<std::string> used;
  EXPECT_EQ(resolver.Resolve("[${home}|${path}|${env.USER}]", used), "[||me]");
  EXPECT_THAT(used, ElementsAre("env.USER", "home", "path"));
  ExpectUnknown(resolver, "${env.HOME}");
}

TEST(EnvironmentReplacerTest, UnsetVariableFallsThroughToEarlierReplacers) {
  TemplateResolver resolver;
  resolver.AddReplacements({{"env.FOO", "from map"}});
  resolver.Add(GetInheritedEnvironmentReplacer({}, std::vector<std::string>{}));
  std::set<std::string> used;
  EXPECT_EQ(resolver.Resolve("${env.FOO}", used), "from map");
}

TEST(EnvironmentReplacerTest, CopiesTheEnvironment) {
  std::vector<std::string> environment = {"FOO=before"};
  Replacer replacer = GetInheritedEnvironmentReplacer({}, environment);
  environment[0] = "FOO=after";
  EXPECT_EQ(std::get<std::string>(replacer("env.FOO")), "before");
}

TEST(ExecUnsupportedKeysTest, Membership) {
  for (const char* key : {"path", "cachedir", "runtime", "shared_cachedir"}) {
    EXPECT_TRUE(IsExecUnsupportedTemplateKey(key)) << key;
  }
  for (const char* key :
       {"CacheDir", "cachedir ", "cache", "", "workspace", "file"}) {
    EXPECT_FALSE(IsExecUnsupportedTemplateKey(key)) << "'" << key << "'";
  }
}

TEST(ExecUnsupportedKeysTest, EndsTheExpansionOfItsKeysOnly) {
  TemplateResolver resolver;
  resolver.AddReplacements({{"workspace", "/ws"}, {"cachedir", "/c"}});
  resolver.Add(ExecUnsupportedKeysReplacer());
  std::set<std::string> used;
  EXPECT_EQ(resolver.Resolve("${cachedir}/x", used), std::nullopt);
  EXPECT_EQ(resolver.Resolve("${workspace}/x", used), "/ws/x");
  EXPECT_THROW(resolver.Resolve("${nothing}", used), UnknownTokensException);
}

}  // namespace
}  // namespace torvy::base
