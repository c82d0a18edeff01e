// Secret values (tokens, passwords, keys) never reach a log file, the
// terminal or an error report: every formatted record passes through
// MaskSecrets() on its way to a sink.
#pragma once

#include <spdlog/formatter.h>
#include <spdlog/pattern_formatter.h>

#include <memory>
#include <string>
#include <string_view>

namespace torvy::cli::logging {

// Stands in for a masked value.
inline constexpr std::string_view kMaskedValue = "****";

// MaskSecrets()
//
// Returns `text` with the value of every secret option or variable replaced
// by kMaskedValue: "--token abc", "--token=abc", "--api-key 'abc'",
// "TORVY_TOKEN=abc", "password: abc". An option or variable is secret when its
// name holds "token", "password", "passwd", "secret" or "api key" (any case,
// with "-", "_" or nothing between "api" and "key"). The user information
// of every URL ("https://user:token@host") is masked as well.
std::string MaskSecrets(std::string_view text);

// MaskReportText()
//
// MaskSecrets() and more, for texts that leave the machine in an error
// report: every occurrence of the value of a secret variable of the
// environment (TORVY_TOKEN, GH_TOKEN, GITHUB_TOKEN and names ending in
// "_TOKEN", "_KEY", "_SECRET" or "PASSWORD", values of 6 characters or more)
// and every token-shaped word (the known prefixes of access tokens, JSON web
// tokens, and runs of 20 or more letters, digits, '_' and '-' that mix
// upper case, lower case and digits) become kMaskedValue.
std::string MaskReportText(std::string_view text);

// EscapeControlCharacters()
//
// `text` with line feeds, carriage returns and every other control
// character but tab written as "\n", "\r" and "\xNN".
std::string EscapeControlCharacters(std::string_view text);

// MaskingFormatter
//
// A pattern formatter whose output passes through MaskSecrets() and has
// every occurrence of a secret variable's value of this process's
// environment (as for MaskReportText()) masked, and whose messages pass
// through EscapeControlCharacters() first, so that every record is one line.
// Beside spdlog's flags, "%*" is the record's source location as "[file.cc:12]
// ", or nothing when the record has none.
class MaskingFormatter final : public spdlog::formatter {
 public:
  explicit MaskingFormatter(std::string pattern);

  void format(const spdlog::details::log_msg& msg,
              spdlog::memory_buf_t& dest) override;
  std::unique_ptr<spdlog::formatter> clone() const override;

 private:
  std::string pattern_;
  std::unique_ptr<spdlog::pattern_formatter> inner_;
};

}  // namespace torvy::cli::logging
