/*
 * Lays out rows of text cells as aligned columns within the terminal's width. Rows are collected
 * first, because the column widths depend on all of them. Rendering then measures the columns,
 * lets FitWidths shrink them to the space there is, wraps each cell to its column and paints the
 * result into a Screen. Cells that hold a path break at slashes, other cells at spaces. At least
 * one row must be added before rendering, or Render throws.
 */
#include "torvy/cli/tui/table.h"

#include <fmt/format.h>
#include <utf8.h>

#include <algorithm>
#include <iostream>
#include <iterator>
#include <stdexcept>
#include <utility>

#include "torvy/base/strings/strings.h"

namespace torvy::cli::tui {
namespace {

// Wrapper walks the text with utf8::next, which throws on malformed input, so AddRow and
// AddSpanningRow pass their cells through here first.
std::string MakeValid(const std::string& text) {
  std::string valid;
  utf8::replace_invalid(text.begin(), text.end(), std::back_inserter(valid),
                        '?');
  return valid;
}

// Only spaces separate words, so a path without spaces counts as one word.
int LongestWord(std::string_view text) {
  int longest = 0;
  for (std::string_view word : base::Split(text, ' ')) {
    longest = std::max(longest, DisplayWidth(word));
  }
  return longest;
}

// Index of the widest column, the leftmost among equals; -1 for none.
int Widest(const std::vector<int>& widths) {
  if (widths.empty()) return -1;
  return static_cast<int>(std::max_element(widths.begin(), widths.end()) -
                          widths.begin());
}

// One blank before the first column and two between neighbours: {5, 10} takes 1 + 2 + 15 = 18.
// RenderLines adds these blanks, so the two must agree.
int RowWidth(const std::vector<int>& widths) {
  int total = 1 + 2 * (static_cast<int>(widths.size()) - 1);
  for (int w : widths) total += w;
  return total;
}

// Builds the lines of one cell, filling each up to the column width.
class Wrapper {
 public:
  Wrapper(int width, bool path, char separator)
      : width_(width), path_(path), separator_(1, separator) {}

  // Joins pieces with the separator while they fit and starts a new line otherwise. "one two
  // three" at width 7 gives "one two" and "three"; the path "/usr/local/share" at width 10 gives
  // "/usr/local" and " /share". A Wrapper serves one call only, since the lines are moved out at
  // the end.
  std::vector<std::string> Wrap(const std::vector<std::string_view>& pieces) {
    for (size_t i = 0; i < pieces.size(); ++i) {
      std::string_view piece = pieces[i];
      int k = DisplayWidth(piece);
      if (current_.empty() && k <= width_) {
        AppendPiece(std::string(piece), k);
      } else if (current_width_ + 1 + k <= width_) {
        current_.push_back(separator_);
        current_width_ += 1;
        AppendPiece(std::string(piece), k);
      } else {
        // A lone empty piece is the root of an absolute path: keep it so the
        // slash stays in front of the next name.
        bool keep = path_ && current_.size() == 1 && current_[0].empty();
        // "/verylongname" at width 6 becomes "/veryl", " ongna" and " me"; completing the line for
        // the lone root would put an empty line first.
        if (!current_.empty() && !keep && !OnlyLead()) CompleteLine();
        // Splitting took the slash away, so a path gets it back before each name but the first,
        // even at the start of a line. A space at a line break is dropped instead.
        if (path_ && i != 0) {
          current_.push_back(separator_);
          current_width_ += 1;
        }
        AppendLong(piece);
      }
    }
    bool only_separator = path_ && !lines_.empty() && current_.size() == 1 &&
                          current_[0] == separator_;
    if (!current_.empty() && !only_separator && !OnlyLead()) {
      lines_.push_back(Join());
    }
    // Even without pieces the caller gets one line, so the cell still has a row.
    if (lines_.empty()) lines_.emplace_back();
    return std::move(lines_);
  }

 private:
  // In path mode a continuation line starts with a blank, which alone is no
  // line worth showing.
  bool OnlyLead() const {
    return path_ && !lines_.empty() && current_.size() == 1 &&
           current_[0] == " ";
  }

  std::string Join() const {
    std::string line;
    for (const std::string& piece : current_) line += piece;
    return line;
  }

  void CompleteLine() {
    lines_.push_back(Join());
    current_.clear();
    current_width_ = 0;
    // The blank sets a continuation line apart and uses up one column, leaving width_ - 1 for the
    // rest.
    if (path_) {
      current_.push_back(" ");
      current_width_ = 1;
    }
  }

  void AppendPiece(std::string piece, int k) {
    current_.push_back(std::move(piece));
    current_width_ += k;
    // An exactly full line is closed at once, so the next word starts a fresh line without a
    // separator in front.
    if (current_width_ == width_) CompleteLine();
  }

  // Adds a piece too long for the line, code point by code point, breaking
  // lines where the next one does not fit.
  void AppendLong(std::string_view piece) {
    auto it = piece.begin();
    while (it != piece.end()) {
      auto start = it;
      int k = CodePointWidth(utf8::next(it, piece.end()));
      // Without this check, a code point wider than the whole line would first push out a line
      // with nothing in it.
      bool has_content = !current_.empty() && !OnlyLead();
      if (current_width_ + k > width_ && has_content) CompleteLine();
      AppendPiece(std::string(start, it), k);
    }
  }

  int width_;
  bool path_;
  std::string separator_;
  std::vector<std::string> lines_;
  std::vector<std::string> current_;
  int current_width_ = 0;
};

Decorator CellDecorator(const Cell& cell) {
  // Starting from the identity lets a cell without decorators or color pass through unchanged.
  Decorator decorator = [](Element e) { return e; };
  for (const Decorator& d : cell.decorators) decorator = decorator | d;
  if (cell.color) decorator = decorator | Foreground(*cell.color);
  return decorator;
}

Element Column(Element content, int width) {
  return VBox({std::move(content)}) |
         Size(Direction::kWidth, Constraint::kEqual, width);
}

}  // namespace

void Table::AddRow(std::vector<Cell> cells) {
  // RenderLines takes the front cell of every row, so a row needs at least one.
  if (cells.empty()) throw std::runtime_error("Cannot add empty row");
  for (Cell& cell : cells) cell.text = MakeValid(cell.text);
  rows_.push_back({std::move(cells), false});
}

void Table::AddSpanningRow(Cell cell) {
  cell.text = MakeValid(cell.text);
  rows_.push_back({{std::move(cell)}, true});
}

void Table::Print() const { std::cout << Render(GetTerminalSize()); }

std::string Table::Render(TerminalSize size) const {
  if (rows_.empty()) throw std::runtime_error("No items added to table");
  Element element = RenderLines(size.width);
  const Requirement& requirement = ComputeRequirement(element);
  // A small table takes only the width it needs. The height is not limited by the terminal, so a
  // long table scrolls.
  Screen screen(std::min(requirement.min_width, size.width),
                requirement.min_height);
  RenderInto(screen, element);
  return screen.ToString() + "\n";
}

std::vector<int> Table::FitWidths(std::vector<int> widths,
                                  const std::vector<int>& minimums, int width) {
  // Takes one column at a time from the widest. With widths {10, 4}, minimums {3, 4} and a width
  // of 12, the row starts at 17 and stops at {5, 4}. The loop also ends when the widths equal the
  // minimums.
  while (RowWidth(widths) > width && widths != minimums) {
    int widest = Widest(widths);
    if (widest < 0) throw std::runtime_error("Invalid column widths found");
    --widths[widest];
  }
  // What is still too much is split between the widest columns, which then break inside words. If
  // {8, 6} are also the minimums and the width is 12, the overflow is 5: the first loses 3, the
  // second 2, giving {5, 4}.
  int overflow = RowWidth(widths) - width;
  if (overflow > 0) {
    int first = Widest(widths);
    if (first < 0) throw std::runtime_error("Invalid column widths found");
    widths[first] -= (overflow + 1) / 2;
    // Looked up again, because the cut above may have made another column the widest.
    widths[Widest(widths)] -= overflow / 2;
  }
  // Too narrow for one column each: refuse rather than lay out negative
  // widths.
  for (int w : widths) {
    if (w < 0) throw std::runtime_error("Invalid column widths found");
  }
  return widths;
}

Element Table::RenderLines(int width) const {
  if (width <= 0) {
    throw std::runtime_error(
        fmt::format("Cannot render table with width <= {}", width));
  }
  if (rows_.empty()) return VBox({});
  size_t columns = 0;
  // Rows may differ in length, so the longest sets the number of columns.
  for (const Row& row : rows_) columns = std::max(columns, row.cells.size());
  std::vector<int> natural(columns, 0);
  std::vector<int> minimum(columns, 0);
  for (const Row& row : rows_) {
    // A spanning cell belongs to no column; measuring it would widen the first one.
    if (row.spanning) continue;
    for (size_t c = 0; c < row.cells.size(); ++c) {
      natural[c] = std::max(natural[c], DisplayWidth(row.cells[c].text));
      minimum[c] = std::max(minimum[c], LongestWord(row.cells[c].text));
    }
  }
  std::vector<int> widths = FitWidths(natural, minimum, width);

  Elements lines;
  for (const Row& row : rows_) {
    const Cell& first = row.cells.front();
    if (row.spanning) {
      // A spanning cell stays on one line and is not wrapped, whatever its length.
      lines.push_back(HBox({Text(first.text) | CellDecorator(first)}));
      continue;
    }
    Elements parts = {Column(Text(" "), 1)};
    int height = 1;
    for (size_t c = 0; c < row.cells.size(); ++c) {
      const Cell& cell = row.cells[c];
      Decorator decorator = CellDecorator(cell);
      Elements cell_lines;
      for (const std::string& line : WrapCell(cell.text, widths[c])) {
        cell_lines.push_back(Text(line) | decorator);
      }
      // The tallest cell sets the height of the whole row.
      height = std::max(height, static_cast<int>(cell_lines.size()));
      parts.push_back(VBox(std::move(cell_lines)) |
                      Size(Direction::kWidth, Constraint::kEqual, widths[c]));
      if (c + 1 < row.cells.size()) parts.push_back(Column(Text(""), 2));
    }
    lines.push_back(HBox(std::move(parts)) |
                    Size(Direction::kHeight, Constraint::kEqual, height));
  }
  return VBox(std::move(lines));
}

std::vector<std::string> Table::WrapCell(std::string_view text, int width) {
  if (width <= 0) {
    // A column with nothing but empty cells has width 0, which is valid as long as there is no
    // text to place.
    if (text.empty()) return {""};
    throw std::runtime_error(
        fmt::format("Cannot render zero width cell with contents '{}'", text));
  }
  // Bytes never number fewer than columns, since a two-column character takes at least three bytes
  // in UTF-8. Text that fits but has more bytes than columns goes through Wrapper and still comes
  // out as one line.
  if (static_cast<int>(text.size()) <= width) return {std::string(text)};
  char separator = ' ';
  bool path = false;
  // A slash makes a path only without spaces: "src/main.cc" breaks at slashes, "read a/b" at
  // spaces.
  if (text.find(' ') == std::string_view::npos &&
      text.find('/') != std::string_view::npos) {
    separator = '/';
    path = true;
  }
  // Too narrow for a continuation blank plus a name: plain chunks.
  if (path && width < 3) return Wrapper(width, false, separator).Wrap({text});
  return Wrapper(width, path, separator).Wrap(base::Split(text, separator));
}

}  // namespace torvy::cli::tui
