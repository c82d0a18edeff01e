#include "torvy/cli/context/statics.h"

#include "torvy/cli/source_control/git_client.h"

namespace torvy::cli::context {
namespace {

// A failure prints libgit2's message and exits 1 before main; there is
// nothing to recover.
const bool kGitLibraryInitialized = (git::EnsureLibgit2Initialized(), true);

}  // namespace

bool GitLibraryInitializedAtStartUp() { return kGitLibraryInitialized; }

}  // namespace torvy::cli::context
