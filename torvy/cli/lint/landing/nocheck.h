// The ignore directives of a lint run: each file's directives are read and
// parsed once per tree, then kept for the suppression of findings and the
// report of unused directives, which update the stored records in place.
#pragma once

#include <absl/container/node_hash_map.h>

#include <string>
#include <utility>
#include <vector>

#include "torvy/base/files/relative_path.h"
#include "torvy/cli/lint/landing/nocheck_parser.h"

namespace torvy::cli::lint {

// NoCheck
//
// The parsed directives of one tree (the current or the upstream one), by
// repository-relative path exactly as callers write it. Entries are never
// replaced or dropped. No lock of its own: the owner serialises calls.
class NoCheck {
 public:
  using Files = absl::node_hash_map<std::string, FileNoCheck>;

  explicit NoCheck(base::AbsolutePath root) : root_(std::move(root)) {}

  // ApplyNoCheck()
  //
  // The record of `path` under the root, and whether this call added it
  // (a path is looked at only the first time). With a context fingerprint, a
  // regular file whose device, inode, size, modification and change times
  // are those of its last parse in this process, at least two seconds old
  // then, is not read again: that parse is copied. The reference stays
  // valid as long as the cache. Throws DiscardError when the file is missing,
  // and the file error when it cannot be read; neither caches anything.
  std::pair<FileNoCheck&, bool> ApplyNoCheck(const std::string& path,
                                             const NoCheckContext& context);

  // Prefetch()
  //
  // Reads the directives of those `paths` not recorded yet as ApplyNoCheck
  // would, on up to `threads` threads, and records them. A path whose read
  // fails is left out, for ApplyNoCheck to report.
  void Prefetch(const std::vector<std::string>& paths,
                const NoCheckContext& context, size_t threads);

  const base::AbsolutePath& root() const { return root_; }
  Files& files() { return files_; }
  const Files& files() const { return files_; }

 private:
  base::AbsolutePath root_;
  // Node-based, so the references handed out survive later insertions.
  Files files_;
};

}  // namespace torvy::cli::lint
