// The hold-the-line upstream record: a run's results saved so that a later
// session uses them as its upstream results instead of linting the upstream
// commit. The runner writes and reads the record's files
// (WriteHTLFactories, FromHTLFactoriesPath); the check-run upload sends it.
//
//   std::string bytes = SerializeHoldTheLineUpstream(source_control, results);
#pragma once

#include <memory>
#include <string>

#include "torvy/cli/lint/runner/incremental_result_handler.h"

namespace torvy::cli::source_control {
class SourceControl;
}  // namespace torvy::cli::source_control

namespace torvy::cli::lint {

namespace proto::v1 {
class HoldTheLineUpstream;
}  // namespace proto::v1

// MakeHoldTheLineUpstream()
//
// The record of `results`: with a source control its repository identity
// and HEAD's commit ("HEAD" outside git), and one entry per result with a
// factory, its lint action marked as an upstream cache hit. Throws what
// asking for HEAD throws.
std::unique_ptr<proto::v1::HoldTheLineUpstream> MakeHoldTheLineUpstream(
    const std::shared_ptr<source_control::SourceControl>& source_control,
    const CollectedResults& results);

// SerializeHoldTheLineUpstream()
//
// The binary encoding of MakeHoldTheLineUpstream(); throws
// std::runtime_error when the message cannot be encoded, since an empty
// record would read back as "no upstream results" and turn every existing
// issue into a new one.
std::string SerializeHoldTheLineUpstream(
    const std::shared_ptr<source_control::SourceControl>& source_control,
    const CollectedResults& results);

}  // namespace torvy::cli::lint
