#include "torvy/cli/tui/table.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace torvy::cli::tui {
namespace {

using ::testing::ElementsAre;

Table Listing() {
  Table table;
  table.AddRow({{"Linter"}, {"Status"}, {"Files"}});
  table.AddRow({{"clang-format"}, {"done"}, {"src/app/main.cc"}});
  table.AddRow({{"shellcheck"},
                {"failed with three issues"},
                {"scripts/install/setup.sh"}});
  return table;
}

void ExpectThrowsMessage(const std::function<void()>& f,
                         const std::string& message) {
  try {
    f();
    ADD_FAILURE() << "no exception, expected: " << message;
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(e.what(), message);
  }
}

TEST(TableTest, RendersGoldenTextsAtSeveralWidths) {
  struct {
    int width;
    std::string golden;
  } cases[] = {
      {80,
       " Linter        Status                    Files\n"
       " clang-format  done                      src/app/main.cc\n"
       " shellcheck    failed with three issues  scripts/install/setup.sh\n"},
      // Widths 12, 16, 17: the two wide columns give up 15 in turns.
      {50,
       " Linter        Status            Files\n"
       " clang-format  done              src/app/main.cc\n"
       " shellcheck    failed with       scripts/install\n"
       "               three issues       /setup.sh\n"},
      // Widths 8, 8, 9: every column ends below its longest word.
      {30,
       " Linter    Status    Files\n"
       " clang-fo  done      src/app\n"
       " rmat                 /main.cc\n"
       " shellche  failed    scripts\n"
       " ck        with       /install\n"
       "           three      /setup.s\n"
       "           issues     h\n"},
  };
  Table table = Listing();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.width);
    EXPECT_EQ(table.Render({c.width, 24}), c.golden);
  }
}

TEST(TableTest, WideCharactersKeepColumnsAligned) {
  Table table;
  table.AddRow({{"名前"}, {"状態"}});
  table.AddRow({{"日本語のリンター"}, {"ok"}});
  table.AddRow({{"ascii"}, {"完了しました"}});
  EXPECT_EQ(table.Render({80, 24}),
            " 名前              状態\n"
            " 日本語のリンター  ok\n"
            " ascii             完了しました\n");
  // Widths 9 and 12: the long name breaks between wide characters, never
  // inside one, and the column keeps its width.
  EXPECT_EQ(table.Render({24, 24}),
            " 名前       状態\n"
            " 日本語の   ok\n"
            " リンター\n"
            " ascii      完了しました\n");
}

TEST(TableTest, SpanningRowIsNeitherWrappedNorWidening) {
  Table table;
  table.AddSpanningRow({"History for a rather long action name"});
  table.AddRow({{"a"}, {"b"}});
  EXPECT_EQ(table.Render({20, 24}),
            "History for a rather\n"
            " a  b\n");
  EXPECT_EQ(table.Render({80, 24}),
            "History for a rather long action name\n"
            " a  b\n");
}

TEST(TableTest, TallCellSetsRowHeightAndOthersAlignTop) {
  Table table;
  table.AddRow({{"x"}, {"one two three"}, {"y"}});
  // Natural widths 1, 13, 1 need 20 columns; 12 leaves the middle 5 wide.
  EXPECT_EQ(table.Render({12, 24}),
            " x  one    y\n"
            "    two\n"
            "    three\n");
}

TEST(TableTest, RowsWithFewerCellsEndAfterTheirLastCell) {
  Table table;
  table.AddRow({{"a"}, {"b"}, {"c"}});
  table.AddRow({{"long"}});
  EXPECT_EQ(table.Render({40, 24}),
            " a     b  c\n"
            " long\n");
}

TEST(TableTest, CellColourAndDecoratorsAreStyled) {
  Table table;
  table.AddRow({{"ok", Color::kGreen, {Bold()}}, {"plain"}});
  EXPECT_EQ(table.Render({40, 24}), " \x1b[0m\x1b[1;32mok\x1b[0m  plain\n");
}

TEST(TableTest, Errors) {
  Table empty;
  ExpectThrowsMessage(
      [&] {
        empty.Render({80, 24});
      },
      "No items added to table");
  ExpectThrowsMessage([&] { empty.Print(); }, "No items added to table");
  ExpectThrowsMessage([&] { empty.AddRow({}); }, "Cannot add empty row");
  EXPECT_TRUE(empty.rows().empty());
  Table table = Listing();
  ExpectThrowsMessage(
      [&] {
        table.Render({0, 24});
      },
      "Cannot render table with width <= 0");
  ExpectThrowsMessage([&] { table.RenderLines(-3); },
                      "Cannot render table with width <= -3");
  // Three columns cannot be laid out in three terminal columns.
  ExpectThrowsMessage(
      [&] {
        table.Render({3, 24});
      },
      "Invalid column widths found");
}

TEST(TableTest, InvalidUtf8BecomesQuestionMarks) {
  Table table;
  table.AddRow({{"a\xff"
                 "b"},
                {"\xe6\x97"
                 "x"}});
  EXPECT_EQ(table.rows()[0].cells[0].text, "a?b");
  EXPECT_EQ(table.rows()[0].cells[1].text, "?x");
}

TEST(TableTest, WrapCell) {
  struct {
    std::string text;
    int width;
    std::vector<std::string> lines;
  } cases[] = {
      {"abc defghijklm", 6, {"abc", "defghi", "jklm"}},
      {"abc/defghij", 6, {"abc", " /defg", " hij"}},
      // Short enough in bytes: never wrapped, spaces or not.
      {"a b c", 5, {"a b c"}},
      {"", 0, {""}},
      {"one two", 3, {"one", "two"}},
      // Spaces win over slashes.
      {"a/b c/d", 3, {"a/b", "c/d"}},
      {"/usr/local/bin/tool", 8, {"/usr", " /local", " /bin", " /tool"}},
      {"/averyverylongname", 8, {"/averyve", " rylongn", " ame"}},
      // Too narrow for path continuation lines: plain chunks.
      {"ab/cd", 2, {"ab", "/c", "d"}},
      {"abcdefg", 3, {"abc", "def", "g"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + " @" + std::to_string(c.width));
    EXPECT_EQ(Table::WrapCell(c.text, c.width), c.lines);
  }
  ExpectThrowsMessage([] { Table::WrapCell("abc", 0); },
                      "Cannot render zero width cell with contents 'abc'");
}

TEST(TableTest, FitWidths) {
  EXPECT_THAT(Table::FitWidths({10, 30}, {4, 8}, 40), ElementsAre(10, 27));
  EXPECT_THAT(Table::FitWidths({20, 20}, {20, 20}, 40), ElementsAre(18, 19));
  EXPECT_THAT(Table::FitWidths({5, 5}, {1, 1}, 40), ElementsAre(5, 5));
  EXPECT_THAT(Table::FitWidths({30}, {30}, 20), ElementsAre(19));
}

TEST(TableTest, TerminalSizeIsClamped) {
  struct {
    unsigned short columns, rows;
    TerminalSize expected;
  } cases[] = {
      {39, 4, {120, 20}},    {40, 5, {40, 5}},   {400, 100, {400, 100}},
      {401, 101, {120, 20}}, {80, 24, {80, 24}},
  };
  int master = -1, slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.columns);
    winsize size{c.rows, c.columns, 0, 0};
    ASSERT_EQ(ioctl(master, TIOCSWINSZ, &size), 0);
    EXPECT_EQ(GetTerminalSize(slave), c.expected);
  }
  close(master);
  close(slave);
  std::string path =
      (std::filesystem::temp_directory_path() / "table-XXXXXX").native();
  int file = mkstemp(path.data());
  ASSERT_GE(file, 0);
  EXPECT_EQ(GetTerminalSize(file), (TerminalSize{120, 20}));
  close(file);
  unlink(path.c_str());
}

}  // namespace
}  // namespace torvy::cli::tui
