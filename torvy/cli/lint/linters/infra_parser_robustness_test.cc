// The parsers of build, CI and infrastructure linters given garbage,
// truncated and huge (16 MB) output end with a result or a clear error,
// never a crash.
#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <initializer_list>
#include <string>

#include "torvy/cli/lint/linters/config_tool_parsers.h"
#include "torvy/cli/lint/linters/format_tool_parsers.h"
#include "torvy/cli/lint/linters/parser_testing.h"
#include "torvy/cli/lint/linters/toolchain_parsers.h"

namespace torvy::cli::lint {
namespace {

using testing::ParserRun;

// Far beyond any buffer or nesting depth a parser could survive by luck.
constexpr size_t kInfraHuge = 16 << 20;

std::string InfraHuge(char c) { return std::string(kInfraHuge, c); }

// The length is passed because the third byte is zero: built from the pointer alone, the string
// would end after two bytes. The minus one drops the literal's own terminator.
std::string InfraGarbage() {
  static const char kBytes[] = "\xff\xfe\x00\x01garbage\x80{[\"\n\r\t:1:2: ";
  return std::string(kBytes, sizeof kBytes - 1);
}

std::string InfraCut(const std::string& text) {
  return text.substr(0, text.size() / 2);
}

struct InfraCase {
  std::string name;
  std::string output;
  bool fails;  // else a result
};

// The parser of one kind with its targets and exit code.
struct InfraParser {
  std::string name;
  std::function<void(ParserRun&)> prepare;
  std::function<LintResultsMap(ParserRun&)> parse;
};

// Each case gets a fresh run, so nothing carries over from the one before. Its text goes to both
// streams, which lets the same kind of table serve parsers of standard output and of standard
// error.
void InfraCheck(const InfraParser& parser,
                std::initializer_list<InfraCase> cases) {
  for (const InfraCase& c : cases) {
    SCOPED_TRACE(parser.name + ": " + c.name);
    ParserRun run;
    run.result.read_output_from = ReadOutputFrom::kStdout;
    ParserRun::Write(run.run_root, "Cargo.lock", "version = 3\n");
    ParserRun::Write(run.run_root, "main.go", "package main\n\tf()\n");
    ParserRun::Write(run.run_root, "s.sh", "echo  hi\n");
    parser.prepare(run);
    run.result.linter.std_out = c.output;
    run.result.linter.std_err = c.output;
    try {
      LintResultsMap map = parser.parse(run);
      EXPECT_FALSE(c.fails) << "no error";
      // Counting stays inside the try block, so an error raised this late also fails a case that
      // expects a result.
      for (const auto& [path, factory] : map) (void)factory->ResultCount();
    } catch (const std::exception& e) {
      EXPECT_TRUE(c.fails) << e.what();
      // An expected error still needs a text, since an empty one tells the user nothing.
      EXPECT_STRNE(e.what(), "");
    }
  }
}

// Hides the parser's type so that InfraCheck can treat every parser alike. The first lambda copies
// the targets and exit code because it runs after this function has returned; the second builds a
// new parser for each case.
template <typename Parser>
InfraParser InfraOf(std::string name, std::vector<base::RelativePath> paths,
                    int exit_code = 0) {
  return {std::move(name),
          [paths, exit_code](ParserRun& run) {
            run.paths = paths;
            run.result.linter.exit_code = exit_code;
          },
          [](ParserRun& run) { return Parser(run.command).Parse(run.result); }};
}

// Puts a 16 MB string under the key "pad" between head and tail. The head must end where a key may
// start: "[{" with "}]" gives a valid one-element array, while a head with earlier keys has to end
// in a comma.
std::string InfraPadded(const std::string& head, const std::string& tail) {
  return head + "\"pad\": \"" + InfraHuge('x') + "\"" + tail;
}

// Each report is one document, so garbage or a cut fails it whole. The huge case is valid JSON and
// tests the keys instead: it passes where the list of findings is present and empty, and fails
// where its one element lacks a needed key.
TEST(InfraParserRobustnessTest, JsonDocuments) {
  const std::string hadolint =
      R"([{"line": 1, "code": "DL1", "message": "m", "column": 1, "level": "info"}])";
  InfraCheck(InfraOf<Hadolint>("hadolint", {"Dockerfile"}),
             {{"garbage", InfraGarbage(), true},
              {"truncated", InfraCut(hadolint), true},
              {"whole", hadolint, false},
              {"deep", InfraHuge('['), true},
              {"huge", InfraPadded("[{", "}]"), true},  // no "level"
              {"huge garbage", InfraHuge('\x80'), true}});
  const std::string haml =
      R"({"files": [{"path": "a.haml", "offenses": [{"linter_name": "L"}]}]})";
  InfraCheck(InfraOf<HamlLint>("haml-lint", {"a.haml"}),
             {{"garbage", InfraGarbage(), true},
              {"truncated", InfraCut(haml), true},
              {"whole", haml, false},
              {"deep", InfraHuge('['), true},
              {"huge", InfraPadded(R"({"files": [], )", "}"), false},
              {"huge garbage", InfraHuge('\x80'), true}});
  const std::string buildifier =
      R"({"files": [{"filename": "BUILD", "warnings": [{"start": {"line": 1,)"
      R"( "column": 1}, "category": "c", "url": "u", "message": "m"}]}]})";
  InfraCheck(InfraOf<Buildifier>("buildifier", {"BUILD"}),
             {{"garbage", InfraGarbage(), true},
              {"truncated", InfraCut(buildifier), true},
              {"whole", buildifier, false},
              {"deep", InfraHuge('['), true},
              {"huge", InfraPadded(R"({"files": [], )", "}"), false},
              {"huge garbage", InfraHuge('\x80'), true}});
  const std::string cfnlint =
      R"([{"Level": "error", "Filename": "a.yaml", "Rule": {"Id": "E1"},)"
      R"( "Message": "m", "Location": {"Start": {"LineNumber": 1,)"
      R"( "ColumnNumber": 1}}}])";
  InfraCheck(InfraOf<Cfnlint>("cfn-lint", {"a.yaml"}),
             {{"garbage", InfraGarbage(), true},
              {"truncated", InfraCut(cfnlint), true},
              {"whole", cfnlint, false},
              {"deep", InfraHuge('['), true},
              {"huge", InfraPadded("[{", "}]"), true},  // no "Level"
              {"huge garbage", InfraHuge('\x80'), true}});
  const std::string golangci =
      R"({"Issues": [{"FromLinter": "l", "Text": "t", "Severity": "",)"
      R"( "SourceLines": ["\treturn"], "Replacement": {"NewLines": ["x"]},)"
      R"( "Pos": {"Filename": "main.go", "Line": 2, "Column": 1}}]})";
  InfraCheck(InfraOf<GolangCiLint>("golangci-lint", {"main.go"}),
             {{"garbage", InfraGarbage(), true},
              {"truncated", InfraCut(golangci), true},
              {"whole", golangci, false},
              {"deep", InfraHuge('['), true},
              {"huge", InfraPadded(R"({"Issues": [], )", "}"), false},
              {"huge garbage", InfraHuge('\x80'), true}});
  const std::string terraform =
      R"({"format_version": "1.0", "diagnostics": [{"summary": "s"}]})";
  // The huge version is valid JSON too, but its major number has 16,777,216 digits, more than an
  // integer type holds, and must end in an error.
  InfraCheck(
      InfraOf<TerraformValidate>("terraform", {"main.tf"}),
      {{"garbage", InfraGarbage(), true},
       {"truncated", InfraCut(terraform), true},
       {"whole", terraform, false},
       {"deep", InfraHuge('['), true},
       {"huge",
        InfraPadded(R"({"format_version": "1.0", "diagnostics": [], )", "}"),
        false},
       {"huge version",
        R"({"format_version": ")" + InfraHuge('9') +
            R"(.0", "diagnostics": []})",
        true},
       {"huge garbage", InfraHuge('\x80'), true}});
}

// Lines that are no JSON are passed over, so garbage alone gives a result, and a whole line
// survives the cut one after it. The deep line is balanced, complete JSON, so it is not passed
// over and its 5000 levels must raise an error.
TEST(InfraParserRobustnessTest, JsonLines) {
  const std::string actionlint = R"([{"kind": "k", "message": "m"}])";
  InfraCheck(
      InfraOf<Actionlint>("actionlint", {"ci.yml"}),
      {{"garbage", InfraGarbage(), false},
       {"truncated", actionlint + "\n" + InfraCut(actionlint), false},
       {"deep line", std::string(5000, '[') + std::string(5000, ']'), true},
       {"huge line", InfraPadded("[{", "}]"), false},
       {"huge garbage", InfraHuge('\x80'), false}});
  const std::string buf = R"({"type": "T", "start_line": 1})";
  InfraCheck(InfraOf<Buf>("buf", {"a.proto"}),
             {{"garbage", InfraGarbage(), false},
              {"truncated", buf + "\n" + InfraCut(buf), false},
              {"huge line", InfraPadded("{", "}"), false},
              {"huge garbage", InfraHuge('\x80'), false}});
  const std::string clippy =
      R"({"reason": "compiler-message", "message": {"message": "m",)"
      R"( "level": "warning", "spans": [{"file_name": "s.sh", "byte_start": 0,)"
      R"( "byte_end": 4}]}})";
  // With exit code 101 an output without any compiler message is an error, with 0 it is a result.
  // The truncated case passes under both, because its first line is whole.
  for (int exit_code : {0, 101}) {
    InfraCheck(InfraOf<Clippy>("clippy", {"."}, exit_code),
               {{"garbage", InfraGarbage(), exit_code == 101},
                {"truncated", clippy + "\n" + InfraCut(clippy), false},
                {"huge line", InfraPadded(R"({"reason": "x", )", "}"),
                 exit_code == 101},
                {"huge garbage", InfraHuge('\x80'), exit_code == 101}});
  }
}

// With exit code 1, output without a readable position is an error. The truncated line stops
// before its column and a line number of 1,048,576 digits fits no integer, so both must fail,
// while a 16 MB message behind a complete position is accepted.
TEST(InfraParserRobustnessTest, StandardError) {
  InfraCheck(InfraOf<Shfmt>("shfmt", {"s.sh"}, 1),
             {{"garbage", InfraGarbage(), false},  // ":1:2: " is an error line
              {"truncated", "s.sh:3:", true},
              {"huge message", "s.sh:1:1: " + InfraHuge('x'), false},
              {"huge line number",
               "s.sh:" + std::string(1 << 20, '9') + ":1: m", true},
              {"huge garbage", InfraHuge('\x80'), true}});
  InfraCheck(
      InfraOf<Taplo>("taplo", {"a.toml"}, 1),
      {{"garbage", InfraGarbage(), true},
       {"truncated", "error: x\n  ┌─ a.toml:2", true},
       {"huge headline", "error: " + InfraHuge('x') + "\n ┌─ a.toml:1:1",
        false},
       {"huge line number",
        "error: x\n ┌─ a.toml:" + std::string(1 << 20, '9') + ":1", true},
       {"huge garbage", InfraHuge('\x80'), true}});
}

}  // namespace
}  // namespace torvy::cli::lint
