// Terminal tables: rows of text cells laid out as fixed-width columns that
// are fitted to the width available, with cell texts word-wrapped inside
// their columns (paths break at their slashes). Cells carry their own colour
// and decorators. Built and used by one thread.
//
// Example:
//   Table table;
//   table.AddSpanningRow({"History for lint"});
//   table.AddRow({{"name"}, {"status", Color::kGreen}});
//   table.Print();
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "torvy/cli/tui/element.h"
#include "torvy/cli/tui/terminal.h"

namespace torvy::cli::tui {

struct Cell {
  Cell() = default;
  Cell(std::string text, std::optional<Color> color = std::nullopt,
       std::vector<Decorator> decorators = {})
      : text(std::move(text)),
        color(color),
        decorators(std::move(decorators)) {}
  Cell(const char* text) : Cell(std::string(text)) {}

  std::string text;
  // Foreground colour, applied after the decorators.
  std::optional<Color> color;
  // Applied in list order.
  std::vector<Decorator> decorators;
};

struct Row {
  std::vector<Cell> cells;
  // A heading across the whole table: only the first cell shows, on one
  // unwrapped line, and the row does not widen any column.
  bool spanning = false;
};

class Table {
 public:
  // Appends a row. Invalid UTF-8 in the texts becomes "?". Throws
  // std::runtime_error "Cannot add empty row" for no cells.
  void AddRow(std::vector<Cell> cells);
  // Appends a heading row showing `cell` across the table.
  void AddSpanningRow(Cell cell);

  // Renders at GetTerminalSize() and writes the text to std::cout.
  void Print() const;
  // The table as text for `size` (only its width matters), ending in "\n".
  // Throws std::runtime_error "No items added to table" for no rows.
  std::string Render(TerminalSize size) const;
  // The layout for `width` columns.
  Element RenderLines(int width) const;

  // The lines of `text` wrapped for a column `width` columns wide.
  static std::vector<std::string> WrapCell(std::string_view text, int width);
  // Fits natural column widths to `width` (see table.cc).
  static std::vector<int> FitWidths(std::vector<int> widths,
                                    const std::vector<int>& minimums,
                                    int width);

  const std::vector<Row>& rows() const { return rows_; }

 private:
  std::vector<Row> rows_;
};

}  // namespace torvy::cli::tui
