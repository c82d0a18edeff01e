// The options of one upload of check results to the backend: the check
// command binds its upload options to one shared instance, and the
// repository lookup fills in the commit before copying it into the upload
// target.
#pragma once

#include <optional>
#include <string>

namespace torvy::cli::lint {

struct CheckUploadOptions {
  // The organisation's API token, sent as "x-api-token".
  std::string api_token;
  // The series of check runs the upload belongs to.
  std::string series_name;
  // An upload the backend prepared, if any.
  std::optional<std::string> upload_id;
  // Replace a check run of the same series and commit.
  bool replace = false;
  // The full hash of HEAD; filled by the repository lookup.
  std::string commit;
};

}  // namespace torvy::cli::lint
