#include "torvy/cli/lsp/code_action.h"

#include <gtest/gtest.h>

namespace torvy::cli::lsp {
namespace {

using nlohmann::json;

TEST(CodeActionToJsonTest, Golden) {
  const TextEdit edit{{{0, 0}, {0, 1}}, "y"};
  Diagnostic diagnostic;
  diagnostic.source = "eslint";
  struct Case {
    std::string name;
    CodeAction action;
    std::string dump;
  } cases[] = {
      {"neither edit nor command",
       {.title = "t", .kind = "quickfix", .diagnostics = {}, .isPreferred = false,
        .edit = std::nullopt, .command = std::nullopt},
       R"({"diagnostics":[],"isPreferred":false,"kind":"quickfix","title":"t"})"},
      {"command without title or arguments",
       {.title = "Enable",
        .kind = "source",
        .diagnostics = {},
        .isPreferred = false,
        .edit = std::nullopt,
        .command = Command{.title = "", .command = "torvy.checkEnable", .arguments = {}}},
       R"({"command":{"arguments":[],"command":"torvy.checkEnable","title":""},"diagnostics":[],"isPreferred":false,"kind":"source","title":"Enable"})"},
      {"edit, diagnostic and arguments",
       {.title = "Fix",
        .kind = "quickfix",
        .diagnostics = {diagnostic},
        .isPreferred = true,
        .edit = WorkspaceEdit{{{"file:///a", {edit}}}},
        .command = Command{.title = "c", .command = "x", .arguments = {json(1), json("a")}}},
       R"({"command":{"arguments":[1,"a"],"command":"x","title":"c"},"diagnostics":[)" +
           json(diagnostic).dump() +
           R"(],"edit":{"changes":{"file:///a":[{"newText":"y","range":{"end":{"character":1,"line":0},"start":{"character":0,"line":0}}}]}},"isPreferred":true,"kind":"quickfix","title":"Fix"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ToJson(std::vector<CodeAction>{c.action}).dump(), "[" + c.dump + "]");
  }
  EXPECT_EQ(ToJson(std::vector<CodeAction>{}).dump(), "[]");
}

TEST(TextEditsToJsonTest, ArrayInOrder) {
  EXPECT_EQ(ToJson(std::vector<TextEdit>{}).dump(), "[]");
  EXPECT_EQ(ToJson(std::vector<TextEdit>{{{{1, 0}, {1, 0}}, "b"},
                                         {{{0, 0}, {0, 0}}, "a"}})
                .dump(),
            R"([{"newText":"b","range":{"end":{"character":0,"line":1},"start":{"character":0,"line":1}}},{"newText":"a","range":{"end":{"character":0,"line":0},"start":{"character":0,"line":0}}}])");
}

}  // namespace
}  // namespace torvy::cli::lsp
