#include "torvy/base/strings/template.h"

#include <absl/container/flat_hash_set.h>
#include <absl/strings/numbers.h>
#include <absl/strings/str_join.h>
#include <fmt/format.h>

#include <cstdint>
#include <map>
#include <utility>

namespace torvy::base {

namespace {

constexpr std::string_view kOpen = "${";

// Debian's Abseil has its own string_view type.
absl::string_view ToAbsl(std::string_view text) {
  return absl::string_view(text.data(), text.size());
}

std::string UnknownTokensMessage(
    const std::vector<std::string>& tokens,
    const std::vector<std::vector<std::string>>& hints,
    std::string_view template_text) {
  std::string message = fmt::format("Unknown {} '{}' in {}",
                                    tokens.size() == 1 ? "token" : "tokens",
                                    absl::StrJoin(tokens, ","), template_text);
  if (!hints.empty()) {
    message += '\n';
    for (const auto& token_hints : hints) {
      for (const auto& hint : token_hints) {
        message += fmt::format(" - {}\n", hint);
      }
    }
  }
  return message;
}

// One "${token}" of a template: where it starts and ends (past the '}').
struct TokenSpan {
  size_t begin;
  size_t end;
  std::string_view token;
};

std::vector<TokenSpan> FindTokens(std::string_view text) {
  std::vector<TokenSpan> spans;
  for (size_t open = text.find(kOpen); open != std::string_view::npos;) {
    const size_t close = text.find('}', open + kOpen.size());
    if (close == std::string_view::npos) {
      throw std::runtime_error(
          fmt::format("Unmatched opening brace: {}", text));
    }
    spans.push_back(
        {open, close + 1,
         text.substr(open + kOpen.size(), close - open - kOpen.size())});
    open = text.find(kOpen, close + 1);
  }
  return spans;
}

}  // namespace

UnknownTokensException::UnknownTokensException(
    std::vector<std::string> tokens,
    const std::vector<std::vector<std::string>>& hints,
    std::string template_text)
    : std::runtime_error(UnknownTokensMessage(tokens, hints, template_text)),
      tokens_(std::move(tokens)),
      template_text_(std::move(template_text)) {}

void TemplateResolver::Add(Replacer replacer) {
  replacers_.push_back(std::move(replacer));
}

void TemplateResolver::AddReplacements(const TokenValues& replacements) {
  Add(CreateTemplateReplacer(replacements));
}

std::optional<std::string> TemplateResolver::Resolve(
    std::string_view text, std::set<std::string>& used_tokens,
    bool allow_unknown) const {
  const std::vector<TokenSpan> spans = FindTokens(text);

  // What the replacers answered per distinct token: its value, or nothing
  // and the hints given. A token is asked once, so a replacer that hands out
  // something new per call (a temporary file) gives one value per template.
  struct Answer {
    std::optional<std::string> value;
    std::vector<std::string> hints;
  };
  std::map<std::string_view, Answer> answers;
  std::vector<const Answer*> by_span;
  by_span.reserve(spans.size());
  std::vector<std::string> unknown;
  std::vector<std::vector<std::string>> hints;
  for (const TokenSpan& span : spans) {
    auto [it, inserted] = answers.try_emplace(span.token);
    Answer& answer = it->second;
    if (inserted) {
      for (auto replacer = replacers_.rbegin(); replacer != replacers_.rend();
           ++replacer) {
        ReplacerAnswer reply = (*replacer)(span.token);
        if (auto* value = std::get_if<std::string>(&reply)) {
          answer.value = std::move(*value);
          break;
        }
        if (auto* result = std::get_if<ReplacerResult>(&reply)) {
          if (*result == ReplacerResult::kUnavailable) return std::nullopt;
          continue;
        }
        answer.hints.push_back(std::move(std::get<NearMatch>(reply).message));
      }
    }
    if (answer.value) {
      used_tokens.emplace(span.token);
    } else if (!allow_unknown) {
      unknown.emplace_back(span.token);
      hints.push_back(answer.hints);
    }
    by_span.push_back(&answer);
  }
  if (!unknown.empty()) {
    throw UnknownTokensException(std::move(unknown), hints, std::string(text));
  }

  // One pass over the template: values are inserted, never scanned again.
  std::string out;
  out.reserve(text.size());
  size_t done = 0;
  for (size_t i = 0; i < spans.size(); ++i) {
    if (!by_span[i]->value) continue;
    out.append(text.substr(done, spans[i].begin - done));
    out += *by_span[i]->value;
    done = spans[i].end;
  }
  out.append(text.substr(done));
  return out;
}

Replacer CreateTemplateReplacer(TokenValues replacements) {
  return [replacements = std::move(replacements)](
             std::string_view token) -> ReplacerAnswer {
    if (auto it = replacements.find(ToAbsl(token)); it != replacements.end()) {
      return it->second;
    }
    return ReplacerResult::kNotFound;
  };
}

Replacer CreateOneBasedPositionalReplacer(std::vector<std::string> values) {
  return [values =
              std::move(values)](std::string_view token) -> ReplacerAnswer {
    // Accepts surrounding whitespace and a '+'; rejects '-' and overflow.
    uint64_t n = 0;
    if (!absl::SimpleAtoi(ToAbsl(token), &n)) return ReplacerResult::kNotFound;
    if (n >= 1 && n <= values.size()) return values[n - 1];
    return NearMatch{fmt::format(
        "'{}{}{}' is out of valid range. Numerical tokens should be between 1 "
        "and {}",
        kOpen, n, "}", values.size())};
  };
}

namespace {

Replacer MakeEnvironmentReplacer(TokenValues overrides,
                                 TokenValues environment) {
  return
      [overrides = std::move(overrides), environment = std::move(environment)](
          std::string_view token) -> ReplacerAnswer {
        constexpr std::string_view kEnvPrefix = "env.";
        std::string_view name;
        bool short_form = true;
        if (token == "home") {
          name = "HOME";
        } else if (token == "path") {
          name = "PATH";
        } else if (token.starts_with(kEnvPrefix)) {
          name = token.substr(kEnvPrefix.size());
          short_form = false;
        } else {
          return ReplacerResult::kNotFound;
        }

        std::optional<std::string_view> fallback;
        if (size_t at = name.find(":-"); at != std::string_view::npos) {
          fallback = name.substr(at + 2);
          name = name.substr(0, at);
        }
        if (auto it = overrides.find(ToAbsl(name)); it != overrides.end()) {
          return it->second;
        }
        if (auto it = environment.find(ToAbsl(name)); it != environment.end()) {
          return it->second;
        }
        if (fallback) return std::string(*fallback);
        // An unset env.NAME stays unknown unless another replacer knows it.
        if (short_form) return std::string();
        return ReplacerResult::kNotFound;
      };
}

void AddEntry(TokenValues& environment, std::string_view entry) {
  const size_t equals = entry.find('=');
  if (equals == std::string_view::npos) return;
  // The first entry of a name wins, as with getenv.
  environment.try_emplace(std::string(entry.substr(0, equals)),
                          std::string(entry.substr(equals + 1)));
}

}  // namespace

Replacer GetInheritedEnvironmentReplacer(
    TokenValues overrides, std::span<const std::string> environment) {
  TokenValues copy;
  for (const std::string& entry : environment) AddEntry(copy, entry);
  return MakeEnvironmentReplacer(std::move(overrides), std::move(copy));
}

Replacer GetInheritedEnvironmentReplacer(TokenValues overrides,
                                         const char* const* environment) {
  TokenValues copy;
  for (; environment != nullptr && *environment != nullptr; ++environment) {
    AddEntry(copy, *environment);
  }
  return MakeEnvironmentReplacer(std::move(overrides), std::move(copy));
}

bool IsExecUnsupportedTemplateKey(std::string_view key) {
  // Never destroyed: replacers may run while the process exits.
  static const auto* const kKeys = new absl::flat_hash_set<std::string>{
      "path", "cachedir", "runtime", "shared_cachedir"};
  return kKeys->contains(absl::string_view(key.data(), key.size()));
}

Replacer ExecUnsupportedKeysReplacer() {
  return [](std::string_view key) -> ReplacerAnswer {
    return IsExecUnsupportedTemplateKey(key) ? ReplacerResult::kUnavailable
                                             : ReplacerResult::kNotFound;
  };
}

}  // namespace torvy::base
