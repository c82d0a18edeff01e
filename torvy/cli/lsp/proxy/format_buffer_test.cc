/*
 * Checks the edit computation with formatters made of lambdas, so no daemon is involved. One table
 * covers the range and the text of the edit for single calls; the other tests make several calls
 * on one file to see when the cache answers, when the formatter is asked again and what a failure
 * leaves behind.
 */
#include "torvy/cli/lsp/proxy/format_buffer.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "torvy/cli/lsp/file_state.h"

namespace torvy::cli::lsp {
namespace {

FileState Document(std::string text) {
  return FileState("file:///r/a.c", "a.c", nullptr, std::move(text));
}

// Positions count bytes: the two-byte character "\xc3\xa9" ends at character 2. An expected
// nullopt stands for two different outcomes, a text that is already formatted and an empty answer
// that was refused.
TEST(FormatBufferTest, EditSpansTheWholeDocument) {
  struct Case {
    std::string name;
    std::string text;
    std::string formatted;
    std::optional<TextEdit> expected;
  } cases[] = {
      {"no final newline", "a\nb", "c\n", TextEdit{{{0, 0}, {1, 1}}, "c\n"}},
      {"final newline", "a\nb\n", "c\n", TextEdit{{{0, 0}, {2, 0}}, "c\n"}},
      {"bytes of the last line", "\xc3\xa9", "e",
       TextEdit{{{0, 0}, {0, 2}}, "e"}},
      {"already formatted", "int x;\n", "int x;\n", std::nullopt},
      {"empty document, empty answer", "", "", std::nullopt},
      {"empty document, a newline", "", "\n", TextEdit{{{0, 0}, {0, 0}}, "\n"}},
      {"blank document, empty answer", " \n\t\n", "",
       TextEdit{{{0, 0}, {2, 0}}, ""}},
      {"non-blank document, empty answer", "int x;\n", "", std::nullopt},
      {"the final newline the trimmed text lost", "int  x;\n", "int x;",
       TextEdit{{{0, 0}, {1, 0}}, "int x;\n"}},
      {"formatted but for the trimmed newline", "int x;\n", "int x;",
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new file for each case, so no answer cached by an earlier case can be returned.
    FileState file = Document(c.text);
    EXPECT_EQ(FormatBuffer(file,
                           [&](const std::string& path, const std::string&) {
                             EXPECT_EQ(path, "a.c");
                             return c.formatted;
                           }),
              c.expected);
  }
}

TEST(FormatBufferTest, OneDaemonCallPerTextOfTheTrimmedText) {
  FileState file = Document("\n\n  int  x;\n\n");
  std::vector<std::string> sent;
  auto format = [&](const std::string&, const std::string& buffer) {
    sent.push_back(buffer);
    // The first call gets a formatted text and later ones an empty answer, so the result itself
    // shows which call produced it.
    return std::string(sent.size() == 1 ? "int x;\n" : "");
  };
  const TextEdit expected{{{0, 0}, {4, 0}}, "int x;\n"};
  EXPECT_EQ(FormatBuffer(file, format), expected);
  EXPECT_EQ(FormatBuffer(file, format), expected);
  EXPECT_EQ(sent, std::vector<std::string>{"int  x;"});

  // A new text is asked anew; an empty answer for it is remembered too.
  file.text = "int y;";
  EXPECT_EQ(FormatBuffer(file, format), std::nullopt);
  EXPECT_EQ(FormatBuffer(file, format), std::nullopt);
  // Four requests for two texts made two calls.
  EXPECT_EQ(sent.size(), 2u);
  EXPECT_EQ(file.format_cache.size(), 2u);

  // Back in its saved state the document is formatted again.
  file.ResetToSaved();
  // The third call's empty answer comes back instead of the first edit, so nothing cached before
  // the reset was used.
  EXPECT_EQ(FormatBuffer(file, format), std::nullopt);
  EXPECT_EQ(sent.size(), 3u);
}

TEST(FormatBufferTest, AFailedCallCachesNothing) {
  FileState file = Document("int  x;");
  EXPECT_THROW(
      FormatBuffer(file,
                   [](const std::string&, const std::string&) -> std::string {
                     throw std::runtime_error("daemon gone");
                   }),
      std::runtime_error);
  EXPECT_TRUE(file.format_cache.empty());
  // The same text is asked again and now succeeds. The document is 7 bytes long without a final
  // newline, so none is added to the answer.
  EXPECT_EQ(FormatBuffer(file,
                         [](const std::string&, const std::string&) {
                           return std::string("int x;");
                         }),
            (TextEdit{{{0, 0}, {0, 7}}, "int x;"}));
}

}  // namespace
}  // namespace torvy::cli::lsp
