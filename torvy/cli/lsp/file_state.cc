#include "torvy/cli/lsp/file_state.h"

#include <utility>

#include "torvy/cli/lsp/log.h"

namespace torvy::cli::lsp {

FileState::FileState(std::string uri_in, std::string path_in,
                     const lint::proto::v1::CommentFormatConfig* format,
                     std::optional<std::string> text_from_disk)
    : uri(std::move(uri_in)), path(std::move(path_in)), comment_format(format) {
  if (text_from_disk) {
    if (text_from_disk->empty()) {
      LSP_LOG(err, "Received empty text for file from file read {}", uri);
    }
    text = std::move(*text_from_disk);
  }
}

}  // namespace torvy::cli::lsp
