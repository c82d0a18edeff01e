// The shortcut around yaml-cpp's plain-scalar test must never answer
// differently from yaml-cpp itself.
#include "torvy/base/yaml/plain_scalars.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <string>
#include <vector>

namespace torvy::base {
namespace {

// Plain words, words YAML reads as something else, and every character
// that means something to a YAML reader, at the start and inside.
const std::vector<std::string> kPlainScalarCases = {
    "name",      "run",
    "ruff",      "a/b.c",
    "_x",        "/usr/bin/x",
    "x-y",       "x.",
    "x_1",       "README.md",
    "null",      "Null",
    "NULL",      "true",
    "True",      "false",
    "FALSE",     "yes",
    "no",        "on",
    "off",       "y",
    "n",         "Y",
    "N",         "~",
    "",          "-",
    "-a",        "--x",
    ".",         "..",
    ".inf",      ".nan",
    "1",         "1.5",
    "0x1F",      "1e3",
    "a:b",       "a: b",
    "a:",        "a #b",
    "a#b",       "a b",
    "a,b",       "[a]",
    "{a}",       "a'",
    "\"a\"",     "\xc3\xa9",
    "a\xc3\xa9", "a\tb",
    "a\n",       "a ",
    " a",        "?a",
    ":a",        "&a",
    "*a",        "!a",
    "|a",        ">a",
    "%a",        "@a",
    "`a",        "a]",
    "a}",        "a=b",
    "a  b",      "a b ",
    "a -b",      "a - b",
    "a -",       "ruff check --fix ${target}",
    "run -- x",  "a$b",
    "a+b",       "a(b)",
    "a;b",       "a<b",
    "a>b",       "a^b",
    "a~b",       "a@b",
    "a%b",       "a ~",
    "a @b",      "a %b",
    "a >b",      "a |b",
    "a !b",      "a &b",
    "a *b",      "a ?b",
    "a -- b",    "a//b",
    "x = (y)",   "nullx",
    "trueish",   "on off",
    "a\\b",      "a\"b",
    "a'b",       "a`b",
    "a|b",       "a!b",
    "a&b",       "a*b",
    "a?b"};

TEST(PlainScalarsTest, AgreesWithYamlCpp) {
  for (int flow = 0; flow <= 2; ++flow) {
    const int plain = YamlCppStringFormat("plain", YAML::Auto, flow, false);
    for (const std::string& text : kPlainScalarCases) {
      if (!PlainWithoutPatterns(text)) continue;
      EXPECT_EQ(YamlCppStringFormat(text, YAML::Auto, flow, false), plain)
          << "'" << text << "' in flow type " << flow;
      EXPECT_EQ(YamlCppStringFormat(text, YAML::Auto, flow, true), plain)
          << "'" << text << "' in flow type " << flow;
    }
  }
}

TEST(PlainScalarsTest, TakesOnlyPlainWords) {
  struct Case {
    std::string text;
    bool plain;
  };
  const Case cases[] = {
      {"name", true},     {"a/b.c", true},     {"_x", true},
      {"/usr/bin", true}, {"x-y", true},       {"null", false},
      {"true", false},    {"No", false},       {"", false},
      {"-a", false},      {".inf", false},     {"1", false},
      {"a:b", false},     {"a b", true},       {"a#b", false},
      {"a,b", false},     {"\xc3\xa9", false}, {"ruff check --fix", true},
      {"a b ", false},    {"x = (y)", true},   {"a\"b", false},
      {"a'b", false}};
  for (const Case& c : cases) {
    EXPECT_EQ(PlainWithoutPatterns(c.text), c.plain) << c.text;
  }
}

// Every string of up to four characters drawn from those that matter to
// the block rules, and the cases above: where the one-pass test answers
// plain, so does yaml-cpp, and it misses none that yaml-cpp keeps plain.
TEST(PlainScalarsTest, BlockRulesAgreeWithYamlCpp) {
  const std::string alphabet = "a ~:#-?,[]{}'\"!%@`|>&*.nulN";
  std::vector<std::string> texts = kPlainScalarCases;
  texts.push_back(
      "(cd /tmp/x; env -i PATH=\"$PATH\" '/usr/bin/shellcheck' "
      "--format=json -- 'a b.sh')");
  std::vector<std::string> layer = {""};
  for (int length = 1; length <= 4; ++length) {
    std::vector<std::string> next;
    for (const std::string& prefix : layer) {
      for (char c : alphabet) next.push_back(prefix + c);
    }
    texts.insert(texts.end(), next.begin(), next.end());
    layer = std::move(next);
  }
  for (const int flow : {0, 2}) {
    const int plain = YamlCppStringFormat("plain", YAML::Auto, flow, false);
    for (const std::string& text : texts) {
      const bool yaml_cpp =
          YamlCppStringFormat(text, YAML::Auto, flow, false) == plain;
      const bool printable_ascii =
          std::all_of(text.begin(), text.end(),
                      [](char c) { return c >= 0x20 && c <= 0x7e; });
      if (printable_ascii) {
        ASSERT_EQ(PlainInBlock(text), yaml_cpp)
            << "'" << text << "' in flow type " << flow;
      } else {
        ASSERT_FALSE(PlainInBlock(text)) << "'" << text << "'";
      }
    }
  }
  // Inside a flow collection more ends a scalar: the one-pass test is not
  // asked there.
  const int plain = YamlCppStringFormat("plain", YAML::Auto, 1, false);
  EXPECT_NE(YamlCppStringFormat("a,b", YAML::Auto, 1, false), plain);
  EXPECT_TRUE(PlainInBlock("a,b"));
}

// Through the emitter, with the shortcut in place: words stay plain, the
// rest keeps yaml-cpp's quoting.
TEST(PlainScalarsTest, EmitterOutputKeepsQuoting) {
  YAML::Emitter out;
  out << YAML::BeginMap;
  out << YAML::Key << "name" << YAML::Value << "ruff";
  out << YAML::Key << "flag" << YAML::Value << "true";
  out << YAML::Key << "nothing" << YAML::Value << "null";
  out << YAML::Key << "empty" << YAML::Value << "";
  out << YAML::Key << "rerun" << YAML::Value << "(cd /x; 'a b' \"c\")";
  out << YAML::Key << "key" << YAML::Value << "a: b";
  out << YAML::Key << "list" << YAML::Value << YAML::Flow << YAML::BeginSeq
      << "a/b.c"
      << "x,y" << YAML::EndSeq;
  out << YAML::EndMap;
  EXPECT_EQ(std::string(out.c_str()),
            "name: ruff\nflag: true\nnothing: \"null\"\nempty: \"\"\n"
            "rerun: (cd /x; 'a b' \"c\")\nkey: \"a: b\"\n"
            "list: [a/b.c, \"x,y\"]");
}

}  // namespace
}  // namespace torvy::base
