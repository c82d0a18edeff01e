// The conversion of one configured linter definition into its in-memory
// records, and the converters of the lint configuration's enumerations.
//
//   auto definition = std::make_shared<LinterDefinition>();
//   ConvertFromProto(message, definition);
//
// Each converter takes the configured number. The generated enumerations'
// two sentinel values (INT32_MIN, INT32_MAX) throw UserException with the
// converter's message; other numbers without a name leave `out` unchanged
// unless the converter says otherwise.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "torvy/cli/lint/definition/linter_definition.h"

namespace torvy::cli::lint {

namespace proto::v1 {
class LinterDefinition;
}  // namespace proto::v1

// ConvertFromProto()
//
// Fills a freshly made `definition` (its initial values in place) from
// `message`, commands included. Throws UserException for sentinel enum
// values and malformed `run_from` texts, and what RelativePath throws for
// an absolute or escaping path; `definition` is then partly filled.
// Duration texts that do not parse are logged and skipped.
void ConvertFromProto(const proto::v1::LinterDefinition& message,
                      const std::shared_ptr<LinterDefinition>& definition);

// ParseRunFrom()
//
// The `run_from` text of a command: empty is the workspace, a text without
// "${" a fixed path, else the token between "${" and the next "}".
RunFrom ParseRunFrom(std::string_view text);

// "'{}' is not a valid output type".
void OutputTypeFromProto(int32_t value, OutputType& out);
// "'{}' is not a valid run linter from".
void RunLinterFromFromProto(int32_t value, RunFromKind& out);
// "'{}' is not a valid include scanner type".
void IncludeScannerTypeFromProto(int32_t value, IncludeScannerType& out);
// "'{}' is not a valid read_output_from value".
void ReadOutputFromFromProto(int32_t value, ReadOutputFrom& out);
// "'{}' is not a valid suggest_if type".
void SuggestIfFromProto(int32_t value, SuggestIf& out);
// "'{}' is not a valid path_format type".
void PathFormatFromProto(int32_t value, PathFormat& out);
// "'{}' is not a valid sandbox type". Unspecified depends on `in_place`.
void SandboxTypeFromProto(int32_t value, bool in_place, SandboxType& out);
// "'{}' is not a valid operating system"; unnamed numbers give unspecified.
base::OperatingSystem OperatingSystemFromProto(int32_t value);

}  // namespace torvy::cli::lint
