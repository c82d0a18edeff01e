#include "torvy/cli/logging/masking.h"

#include <fmt/format.h>
#include <re2/re2.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <iterator>
#include <utility>
#include <vector>

#include "torvy/base/strings/strings.h"

namespace torvy::cli::logging {
namespace {

// Names such as "--token", "--api-key", "TORVY_TOKEN", "x-api-token".
#define TORVY_SECRET_NAME \
  "[A-Za-z0-9_.-]*(?i:token|passw(?:or)?d|secret|api[-_]?key)[A-Za-z0-9_.-]*"

const RE2& SecretPattern() {
  // The value runs to the next white space: punctuation after it is masked
  // too, which errs on the safe side.
  // Never destroyed: the error reports' sender thread may still mask while
  // the process exits.
  static const RE2& pattern = *new RE2(
      // An option followed by "=" or blanks, then the value.
      "(-{1,2}" TORVY_SECRET_NAME
      "(?:=|[ \\t]+))([^\\s]+)"
      // A variable or key followed by "=" or ": ".
      "|(\\b" TORVY_SECRET_NAME "(?:=|:[ \\t]*))([^\\s]+)");
  return pattern;
}

// Cheap test that spares most records the regular expression.
bool MayHoldSecret(std::string_view text) {
  static const RE2& hint = *new RE2("(?i)token|passw|secret|api.?key");
  return RE2::PartialMatch(text, hint);
}

bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

bool IsSecretVariableName(std::string_view name) {
  std::string upper(name);
  for (char& c : upper)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string_view view(upper);
  return view == "TORVY_TOKEN" || view == "GH_TOKEN" ||
         view == "GITHUB_TOKEN" || view.ends_with("_TOKEN") ||
         view.ends_with("_KEY") || view.ends_with("_SECRET") ||
         view.ends_with("PASSWORD");
}

// The environment's secret values, longest first so that a value holding
// another is masked whole. Read once: reports mask from a sender thread.
const std::vector<std::string>& EnvironmentSecrets() {
  static const std::vector<std::string>& values = *[] {
    auto* found = new std::vector<std::string>();
    for (char** entry = environ; entry != nullptr && *entry != nullptr;
         ++entry) {
      const std::string_view text(*entry);
      const size_t equals = text.find('=');
      if (equals == std::string_view::npos) continue;
      const std::string_view value = text.substr(equals + 1);
      if (value.size() >= 6 && IsSecretVariableName(text.substr(0, equals))) {
        found->emplace_back(value);
      }
    }
    std::sort(found->begin(), found->end(),
              [](const std::string& a, const std::string& b) {
                return a.size() > b.size();
              });
    return found;
  }();
  return values;
}

bool HoldsEnvironmentSecret(std::string_view text) {
  const std::vector<std::string>& values = EnvironmentSecrets();
  return std::any_of(values.begin(), values.end(), [text](const auto& value) {
    return text.find(value) != std::string_view::npos;
  });
}

void MaskEnvironmentSecrets(std::string& text) {
  for (const std::string& value : EnvironmentSecrets()) {
    for (size_t at = text.find(value); at != std::string::npos;
         at = text.find(value, at + kMaskedValue.size())) {
      text.replace(at, value.size(), kMaskedValue);
    }
  }
}

// Words of 14 or more letters, digits, '_' and '-'; a match is always a
// whole word, as the leftmost greedy match starts where the word does.
const RE2& LongWordPattern() {
  static const RE2& pattern = *new RE2("([A-Za-z0-9_-]{14,})");
  return pattern;
}

// A word is token-shaped with an access token's known prefix, or when it
// is long and mixes upper case, lower case and digits: digests and
// identifiers in one case stay readable.
bool LooksLikeToken(std::string_view word) {
  static constexpr std::string_view kPrefixes[] = {
      "ghp_",        "gho_",   "ghu_",  "ghs_",  "ghr_",
      "github_pat_", "glpat-", "xoxa-", "xoxb-", "xoxp-",
      "xoxr-",       "xoxs-",  "sk-",   "AKIA",  "ASIA"};
  for (std::string_view prefix : kPrefixes) {
    if (word.starts_with(prefix)) return true;
  }
  if (word.size() < 20) return false;
  bool upper = false, lower = false, digit = false;
  for (char c : word) {
    upper |= c >= 'A' && c <= 'Z';
    lower |= c >= 'a' && c <= 'z';
    digit |= c >= '0' && c <= '9';
  }
  return upper && lower && digit;
}

// "%*": "[file.cc:12] ", or nothing for a record logged without a source
// location, rather than an empty "[:] ".
class SourceLocationFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&,
              spdlog::memory_buf_t& dest) override {
    if (msg.source.empty()) {
      return;
    }
    std::string_view file(msg.source.filename);
    if (const size_t slash = file.rfind('/'); slash != std::string_view::npos) {
      file.remove_prefix(slash + 1);
    }
    fmt::format_to(std::back_inserter(dest), "[{}:{}] ", file, msg.source.line);
  }
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<SourceLocationFlag>();
  }
};

std::unique_ptr<spdlog::pattern_formatter> MakePatternFormatter(
    const std::string& pattern) {
  auto formatter = std::make_unique<spdlog::pattern_formatter>();
  formatter->add_flag<SourceLocationFlag>('*').set_pattern(pattern);
  return formatter;
}

}  // namespace

std::string EscapeControlCharacters(std::string_view text) {
  if (std::none_of(text.begin(), text.end(), [](char c) {
        return IsControl(static_cast<unsigned char>(c));
      })) {
    return std::string(text);
  }
  std::string escaped;
  escaped.reserve(text.size() + 16);
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (!IsControl(byte) || c == '\t') {
      escaped += c;
    } else if (c == '\n') {
      escaped += "\\n";
    } else if (c == '\r') {
      escaped += "\\r";
    } else {
      escaped += fmt::format("\\x{:02x}", byte);
    }
  }
  return escaped;
}

std::string MaskSecrets(std::string_view text) {
  std::string masked = base::RedactUrlsInText(text);
  if (!MayHoldSecret(masked)) {
    return masked;
  }
  const std::string replacement = "\\1\\3" + std::string(kMaskedValue);
  RE2::GlobalReplace(&masked, SecretPattern(), replacement);
  return masked;
}

std::string MaskReportText(std::string_view text) {
  std::string masked = MaskSecrets(text);
  MaskEnvironmentSecrets(masked);
  std::string out;
  out.reserve(masked.size());
  re2::StringPiece input(masked);
  re2::StringPiece word;
  size_t copied = 0;
  while (RE2::FindAndConsume(&input, LongWordPattern(), &word)) {
    if (!LooksLikeToken(std::string_view(word.data(), word.size()))) continue;
    const auto begin = static_cast<size_t>(word.data() - masked.data());
    out.append(masked, copied, begin - copied);
    out += kMaskedValue;
    copied = begin + word.size();
  }
  out.append(masked, copied, std::string::npos);
  return out;
}

MaskingFormatter::MaskingFormatter(std::string pattern)
    : pattern_(std::move(pattern)), inner_(MakePatternFormatter(pattern_)) {}

void MaskingFormatter::format(const spdlog::details::log_msg& msg,
                              spdlog::memory_buf_t& dest) {
  spdlog::memory_buf_t formatted;
  // No logged value may start a line of its own (or move the cursor):
  // a path or a message can come from a stranger's repository.
  const std::string_view payload(msg.payload.data(), msg.payload.size());
  const std::string escaped = EscapeControlCharacters(payload);
  if (escaped.size() == payload.size()) {
    inner_->format(msg, formatted);
  } else {
    spdlog::details::log_msg copy = msg;
    copy.payload = spdlog::string_view_t(escaped.data(), escaped.size());
    inner_->format(copy, formatted);
  }
  std::string_view text(formatted.data(), formatted.size());
  if (!MayHoldSecret(text) && text.find("://") == std::string_view::npos &&
      !HoldsEnvironmentSecret(text)) {
    dest.append(formatted.data(), formatted.data() + formatted.size());
    return;
  }
  std::string masked = MaskSecrets(text);
  // A log file outlives this process's environment: a report sent by a
  // later run cannot know what this one held, so mask it now.
  MaskEnvironmentSecrets(masked);
  dest.append(masked.data(), masked.data() + masked.size());
}

std::unique_ptr<spdlog::formatter> MaskingFormatter::clone() const {
  return std::make_unique<MaskingFormatter>(pattern_);
}

}  // namespace torvy::cli::logging
