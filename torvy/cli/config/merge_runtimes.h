// Merging the runtime definitions, enabled runtimes and named environments of
// two configuration layers. A layer writes them either at the root or, in
// the older form, inside `lint`; after the merge everything is at the root.
#pragma once

namespace torvy::cli::config {
namespace proto::v1 {
class TorvyConfig;
}  // namespace proto::v1

// MergeRuntimesAndEnvironments()
//
// Merges the sections of `mask` (the higher layer) with those of `config`
// (the lower layers) and leaves the result in `mask`; `config` is scratch.
// Throws UserException when `mask` uses both places.
void MergeRuntimesAndEnvironments(proto::v1::TorvyConfig& mask,
                                  proto::v1::TorvyConfig& config);

}  // namespace torvy::cli::config
