#include "torvy/base/strings/strings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "torvy/base/strings/fixed_text.h"

namespace torvy::base {
namespace {

using ::testing::ElementsAreArray;
using Words = std::vector<std::string>;

TEST(SplitShellWordsTest, Words) {
  const struct {
    std::string in;
    Words expect;
  } specs[] = {
      {"", {}},
      {" \t  ", {}},
      {"a", {"a"}},
      {"a  b", {"a", "b"}},
      {"\ta\t b ", {"a", "b"}},
      {"'' a", {"", "a"}},
      {"a ''", {"a", ""}},
      {"a \"\" b", {"a", "", "b"}},
      {"''", {""}},
      {"a'b c'd", {"ab cd"}},
      {"a\\ b", {"a b"}},
      {"\\'x", {"'x"}},
      {"\\\\", {"\\"}},
      {"\"a\\\"b\"", {"a\"b"}},
      {"\"a\\nb\"", {"a\\nb"}},
      {"'it\\'s'", {"it's"}},
      {"'a\\\"b'", {"a\\\"b"}},
      {"'a\"b' \"c'd\"", {"a\"b", "c'd"}},
      {"\"$HOME\" `x` *", {"$HOME", "`x`", "*"}},
      {"a\nb\x01", {"a\nb\x01"}},
      {"'a  b'\"c\"", {"a  bc"}},
  };
  for (const auto& spec : specs) {
    SCOPED_TRACE(spec.in);
    EXPECT_THAT(SplitShellWords(spec.in), ElementsAreArray(spec.expect));
  }
}

TEST(SplitShellWordsTest, MalformedInputThrows) {
  const struct {
    std::string in;
    std::string message;
  } specs[] = {
      {"a\\", "Escape character is not allowed at end of input"},
      {"'a\\", "Escape character is not allowed at end of input"},
      {"\"a\\", "Escape character is not allowed at end of input"},
      {"'abc", "Unterminated single quote"},
      {"a 'it\\'", "Unterminated single quote"},
      {"\"abc", "Unterminated double quote"},
      {"\"a\\\"", "Unterminated double quote"},
  };
  for (const auto& spec : specs) {
    SCOPED_TRACE(spec.in);
    try {
      SplitShellWords(spec.in);
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), spec.message);
    }
  }
}

TEST(JoinQuotedTest, Quoting) {
  const struct {
    Words in;
    std::string expect;
  } specs[] = {
      {{}, ""},
      {{"echo", "a b"}, "echo 'a b'"},
      {{"x'y"}, "'x'\"'\"'y'"},
      {{""}, "''"},
      {{"a", "", "b"}, "a '' b"},
      {{"ls", "-l", "./a/b.c", "%d", "}", "@x:y,z+"},
       "ls -l ./a/b.c %d } @x:y,z+"},
      {{"a$b", "c;d", "e|f", "g&h", "(i)", "<j>", "k*", "l?", "[m]", "n\\o",
        "{p", "~q", "#r", "!s", "\"t"},
       "'a$b' 'c;d' 'e|f' 'g&h' '(i)' '<j>' 'k*' 'l?' '[m]' 'n\\o' '{p' '~q' "
       "'#r' '!s' '\"t'"},
      // '=' only matters where it would read as an assignment.
      {{"A=1", "B=2"}, "'A=1' B=2"},
      {{"env", "A=1", "cmd"}, "env A=1 cmd"},
      // Unquoted, these would split the word, end the command or run one.
      {{"a\tb", "c\nd", "`id`"}, "'a\tb' 'c\nd' '`id`'"},
  };
  for (const auto& spec : specs) {
    SCOPED_TRACE(spec.expect);
    EXPECT_EQ(JoinQuoted(spec.in), spec.expect);
    EXPECT_EQ(JoinQuoted(spec.in.begin(), spec.in.end()), spec.expect);
  }
}

TEST(JoinQuotedTest, SplitShellWordsReadsTheWordsBack) {
  const Words words = {"cmd",  "",   "a b",   "it's", "'",      "\"q\"",
                       "a\\b", "$x", "t\tab", "x=1",  "'' \"\""};
  EXPECT_THAT(SplitShellWords(JoinQuoted(words)), ElementsAreArray(words));
}

// Runs `sh -c 'printf "%s\0" <line>'` and returns the words it printed.
Words ShellWords(const std::string& line) {
  const std::string script = "printf '%s\\0' " + line;
  const std::string command = "sh -c " + JoinQuoted(Words{script});
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"),
                                             pclose);
  if (!pipe) throw std::runtime_error("popen failed");
  std::string out;
  std::array<char, 256> buffer;
  while (size_t n = fread(buffer.data(), 1, buffer.size(), pipe.get())) {
    out.append(buffer.data(), n);
  }
  Words words;
  for (size_t start = 0; start < out.size();) {
    const size_t end = out.find('\0', start);
    words.push_back(out.substr(start, end - start));
    start = end + 1;
  }
  return words;
}

TEST(JoinQuotedTest, PosixShellReadsTheWordsBack) {
  const Words words = {"",      "a b",   "it's", "'",     "\"q\"",  "a\\b",
                       "$HOME", "$(id)", "`id`", "t\tab", "l1\nl2", "*",
                       "~",     "a;b",   "a|b",  "{x}",   "#c",     "x=1",
                       "!",     "%s",    "?",    "[a]",   "a&b",    "<in>"};
  EXPECT_THAT(ShellWords(JoinQuoted(words)), ElementsAreArray(words));
}

TEST(ToSnakeCaseTest, Names) {
  const struct {
    std::string in;
    std::string expect;
  } specs[] = {
      {"", ""},
      {"A", "A"},
      {"kA", "a"},
      {"kExited", "exited"},
      {"kTimeout", "timeout"},
      {"kGitBash", "git_bash"},
      {"Kitten", "kitten"},
      {"kitten", "kitten"},
      {"HTTPServer", "http_server"},
      {"MyURLParser", "my_url_parser"},
      {"UNAVAILABLE", "unavailable"},
      {"already_snake", "already_snake"},
      {"Mixed_CaseName", "mixed_casename"},
      {"kX86_64", "kx86_64"},
      {"CPU_X86_64", "cpu_x86_64"},
      {"ABc", "a_bc"},
  };
  for (const auto& spec : specs) {
    SCOPED_TRACE(spec.in);
    EXPECT_EQ(ToSnakeCase(spec.in), spec.expect);
  }
}

TEST(EqualsIgnoreAsciiCaseTest, Cases) {
  struct Case {
    std::string_view a, b;
    bool equal;
  } cases[] = {
      {"ALL", "all", true}, {"GitHub.com", "github.COM", true},
      {"", "", true},       {"a", "ab", false},
      {"é", "É", false},    {"a-b", "A_B", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EqualsIgnoreAsciiCase(c.a, c.b), c.equal) << c.a << " " << c.b;
  }
}

TEST(SplitTest, KeepsEmptyPieces) {
  const struct {
    std::string in;
    std::vector<std::string_view> pieces;
  } specs[] = {
      {"a:b", {"a", "b"}},    {"a::b", {"a", "", "b"}},
      {":a:", {"", "a", ""}}, {"", {""}},
      {":", {"", ""}},        {"no separator", {"no separator"}},
  };
  for (const auto& spec : specs) {
    SCOPED_TRACE(spec.in);
    EXPECT_EQ(Split(spec.in, ':'), spec.pieces);
  }
}

TEST(SplitOnceTest, Parts) {
  const struct {
    std::string in;
    char separator;
    std::string before;
    std::string after;
  } specs[] = {
      {"@scope/pkg@1.2", '@', "@scope/pkg", "1.2"},
      {"@scope/pkg", '@', "@scope/pkg", ""},
      {"name@", '@', "name", ""},
      {"name@1@2", '@', "name", "1@2"},
      {"name", '@', "name", ""},
      {"", '@', "", ""},
      {"@", '@', "@", ""},
      {"@@", '@', "@", ""},
      {"go=1.21", '=', "go", "1.21"},
  };
  for (const auto& spec : specs) {
    SCOPED_TRACE(spec.in);
    const auto [before, after] = SplitOnce(spec.in, spec.separator);
    EXPECT_EQ(before, spec.before);
    EXPECT_EQ(after, spec.after);
  }
}

TEST(RedactUrlUserInfoTest, HidesTheWholeUserInformation) {
  struct {
    const char* url;
    const char* expected;
  } cases[] = {
      {"https://user:secret@github.com/o/n.git",
       "https://*****@github.com/o/n.git"},
      {"https://ghp_TOKEN@github.com/o/n.git",
       "https://*****@github.com/o/n.git"},
      {"ssh://git@host:22/o/n", "ssh://*****@host:22/o/n"},
      {"git@github.com:o/n.git", "*****@github.com:o/n.git"},
      {"https://github.com/o/n.git", "https://github.com/o/n.git"},
      {"https://github.com/o/a@b", "https://github.com/o/a@b"},
      {"/srv/repos/me@home/n.git", "/srv/repos/me@home/n.git"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(RedactUrlUserInfo(c.url), c.expected);
  }
}

TEST(RedactUrlsInTextTest, HidesUserInformationWhereverAUrlAppears) {
  struct {
    const char* text;
    const char* expected;
  } cases[] = {
      {"fatal: repository 'https://oauth2:TOKEN@host/o/n/' not found",
       "fatal: repository 'https://*****@host/o/n/' not found"},
      {"git ls-remote -- https://u:p@a/x main; http://t@b",
       "git ls-remote -- https://*****@a/x main; http://*****@b"},
      {"plugins add https://host/a@b.git", "plugins add https://host/a@b.git"},
      {"mail me@example.com about ://", "mail me@example.com about ://"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(RedactUrlsInText(c.text), c.expected);
  }
}

TEST(WithoutStylesTest, StylesGoOtherTextStays) {
  const struct {
    std::string_view in;
    std::string_view out;
  } cases[] = {
      {"\x1b[1m\x1b[31m\u2716 failed\x1b[0m", "\u2716 failed"},
      {"a\x1b[mb", "ab"},
      // Not a style: kept for HarmlessText to show.
      {"a\x1b[2Jb", "a\x1b[2Jb"},
      {"a\x1b]2;X\x07", "a\x1b]2;X\x07"},
      {"end\x1b[", "end\x1b["},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(WithoutStyles(c.in), c.out) << c.in;
}

TEST(HarmlessTextTest, NoControlCharacterReachesTheTerminal) {
  const struct {
    std::string in;
    bool keep_newlines;
    std::string out;
  } cases[] = {
      {"Fix\x1b]0;title\x07 now", true,
       "Fix\xef\xbf\xbd]0;title\xef\xbf\xbd now"},
      {"a\tb\r\nc\x7f", true, "a b\xef\xbf\xbd\nc\xef\xbf\xbd"},
      {"a\nb", false, "a b"},
      // C1 controls and invalid UTF-8; other text, accents and emoji stay.
      {"\xc2\x9b"
       "1m \xff caf\xc3\xa9 \xf0\x9f\x99\x82",
       true,
       "\xef\xbf\xbd"
       "1m \xef\xbf\xbd caf\xc3\xa9 \xf0\x9f\x99\x82"},
      {"", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(HarmlessText(c.in, c.keep_newlines), c.out);
  }
}

TEST(EditDistanceTest, CountsEditsAndSwapsOfNeighbours) {
  const struct {
    const char* a;
    const char* b;
    size_t distance;
  } cases[] = {
      {"", "", 0},
      {"", "abc", 3},
      {"abc", "", 3},
      {"shellcheck", "shellcheck", 0},
      {"shelcheck", "shellcheck", 1},   // a letter left out
      {"shellchekc", "shellcheck", 1},  // two swapped
      {"shellcheck", "shfmt", 8},
      {"kitten", "sitting", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + c.b);
    EXPECT_EQ(EditDistance(c.a, c.b), c.distance);
    EXPECT_EQ(EditDistance(c.b, c.a), c.distance);
  }
}

TEST(NearestNameTest, NamesOnlyAnUnambiguousSlip) {
  const std::vector<std::string> names = {"shellcheck", "shfmt", "ruff",
                                          "rubocop",    "tsc",   "tsx"};
  EXPECT_EQ(NearestName("shelcheck", names), "shellcheck");
  EXPECT_EQ(NearestName("ShellCheck", names), "shellcheck");
  EXPECT_EQ(NearestName("ruf", names), "ruff");
  // Too far from every name, or as near to two.
  EXPECT_EQ(NearestName("pylint", names), std::nullopt);
  EXPECT_EQ(NearestName("tsz", names), std::nullopt);
  // Too short to guess from.
  EXPECT_EQ(NearestName("ts", names), std::nullopt);
  // A name listed twice is still one name.
  const std::vector<std::string> twice = {"shellcheck", "shellcheck"};
  EXPECT_EQ(NearestName("shelcheck", twice), "shellcheck");
}

TEST(FixedTextTest, NumbersInEachBaseAndACutAtTheEnd) {
  FixedText<32> text;
  text.AppendCString("pid ");
  text.AppendNumber(0);
  text.Append(" ");
  text.AppendNumber(18446744073709551615ULL);
  text.Append(" ");
  text.AppendNumber(255, 16);
  EXPECT_STREQ(text.data, "pid 0 18446744073709551615 ff");
  EXPECT_FALSE(text.truncated);

  // Room for 31 characters and the NUL: the rest is cut off, and said so.
  text.Append("0123456789");
  EXPECT_EQ(text.length, 31u);
  EXPECT_STREQ(text.data, "pid 0 18446744073709551615 ff01");
  EXPECT_TRUE(text.truncated);
}

}  // namespace
}  // namespace torvy::base
