// Log records of the language-server proxy: the process's default logger,
// with the source file, line and function of the call. Standard output is
// the editor's, so nothing here may ever print there.
#pragma once

#include <spdlog/spdlog.h>

#define LSP_LOG(severity, ...)                                              \
  SPDLOG_LOGGER_CALL(spdlog::default_logger_raw(), spdlog::level::severity, \
                     __VA_ARGS__)
