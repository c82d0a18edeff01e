// The unit each output parser's tool counts columns in, in one table. A
// row marked `converted` turns the tool's columns into byte offsets (fixes,
// ranges) and byte columns (the shown column) through its rule, reading the
// file; the other rows never make an offset from a column and show the
// tool's column as it was given.
//
//   constexpr ColumnRule kRule = ParserColumnRule("shellcheck");
#pragma once

#include <string_view>

#include "torvy/cli/lint/results/line_index.h"

namespace torvy::cli::lint {

struct ParserColumns {
  std::string_view output;  // the `output` name of the parser
  ColumnRule rule;
  bool converted = false;
};

inline constexpr ColumnRule kByteColumns{ColumnUnit::kBytes, 1};
inline constexpr ColumnRule kCharacterColumns{ColumnUnit::kCodePoints, 1};
inline constexpr ColumnRule kUtf16Columns{ColumnUnit::kUtf16, 1};

// clang-format off
inline constexpr ParserColumns kParserColumns[] = {
    // Offsets and columns are made from these.
    {"shellcheck",         {ColumnUnit::kCodePoints, 8}, true},  // a tab to the next multiple of 8
    {"sarif",              kUtf16Columns,     true},   // unless run.columnKind is "unicodeCodePoints"
    {"sarif_uri",          kUtf16Columns,     true},   // as sarif
    {"detekt_gradle",      kUtf16Columns,     true},   // as sarif
    {"lsp_json",           kUtf16Columns,     true},   // the protocol's default encoding
    {"eslint",             kUtf16Columns,     true},   // fix ranges index the text's UTF-16 units
    {"rubocop",            kCharacterColumns, true},   // start_column and length in characters
    {"arcanist",           kByteColumns,      true},   // Char counts bytes of the PHP string
    {"llvm",               kByteColumns,      true},   // FileOffset, Offset, Length
    {"clippy",             kByteColumns,      true},   // byte_start and byte_end of the spans
    {"golangci_lint",      kByteColumns,      true},   // fixes replace whole lines
    {"iwyu",               kByteColumns,      true},   // fixes replace whole lines
    // Shown as the tool gives them.
    {"pylint",             kByteColumns,      false},  // 0-based, the syntax tree's byte offsets
    {"bandit",             kByteColumns,      false},  // the syntax tree's byte offsets
    {"mypy",               kByteColumns,      false},  // the syntax tree's byte offsets
    {"shfmt",              kByteColumns,      false},  // the shell parser counts bytes
    {"semgrep",            kByteColumns,      false},
    {"regex",              kByteColumns,      false},  // unless the command's character_column_codes take the code
    {"stylelint",          kUtf16Columns,     false},  // PostCSS indexes JavaScript strings
    {"markdownlint",       kUtf16Columns,     false},  // as stylelint
    {"hadolint",           kCharacterColumns, false},
    {"cfnlint",            kCharacterColumns, false},  // the YAML parser's marks
    {"actionlint",         kCharacterColumns, false},  // the YAML parser's marks
    {"buildifier",         kCharacterColumns, false},  // runes of the line
    {"terraform_validate", kCharacterColumns, false},
    {"buf",                kCharacterColumns, false},
    {"taplo",              kCharacterColumns, false},
    // No columns at all.
    {"ansible_lint",       kByteColumns,      false},
    {"brakeman",           kByteColumns,      false},
    {"haml_lint",          kByteColumns,      false},
    {"diff",               kByteColumns,      false},
    {"rewrite",            kByteColumns,      false},
    {"pass_fail",          kByteColumns,      false},
};
// clang-format on

// The rule of `output`; a name missing from the table fails the build.
consteval ColumnRule ParserColumnRule(std::string_view output) {
  for (const ParserColumns& row : kParserColumns) {
    if (row.output == output) return row.rule;
  }
  throw "a parser missing from kParserColumns";
}

}  // namespace torvy::cli::lint
