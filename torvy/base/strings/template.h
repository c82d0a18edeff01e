// Templates: configured texts name values as tokens between "${" and "}".
// A TemplateResolver replaces them by asking replacers, the one added last
// first; each replacer may answer a value, decline, stop the whole
// resolution, or leave a hint for the error message. Values are inserted as
// they are: a value that itself holds "${x}" is never expanded again.
//
// Example:
//   TemplateResolver resolver;
//   resolver.AddReplacements({{"file", "src/a.cc"}});
//   std::set<std::string> used;
//   resolver.Resolve("lint ${file}", used);  // "lint src/a.cc"
#pragma once

#include <absl/container/flat_hash_map.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace torvy::base {

// A replacer's answer that carries no value.
enum class ReplacerResult : int32_t {
  // The token cannot be given a value now; the resolution yields nothing.
  kUnavailable = 0,
  // This replacer does not know the token; the next one is asked.
  kNotFound = 1,
};

// A hint for the user about a token the replacer almost knew.
struct NearMatch {
  std::string message;
};

using ReplacerAnswer = std::variant<std::string, ReplacerResult, NearMatch>;

// Answers one token: the text between "${" and "}".
using Replacer = std::function<ReplacerAnswer(std::string_view token)>;

using TokenValues = absl::flat_hash_map<std::string, std::string>;

// Thrown for tokens that no replacer knows; lists every one of them.
class UnknownTokensException : public std::runtime_error {
 public:
  // `hints` holds, per unknown token, the replacers' hints for it.
  UnknownTokensException(std::vector<std::string> tokens,
                         const std::vector<std::vector<std::string>>& hints,
                         std::string template_text);

  // The unknown tokens in order of appearance, one entry per occurrence.
  const std::vector<std::string>& tokens() const { return tokens_; }
  const std::string& template_text() const { return template_text_; }

 private:
  std::vector<std::string> tokens_;
  std::string template_text_;
};

// An ordered list of replacers that resolves the tokens of a template.
class TemplateResolver {
 public:
  // Appends `replacer`; it is asked before every replacer added earlier.
  void Add(Replacer replacer);

  // Appends a replacer over a copy of `replacements` (token to value).
  void AddReplacements(const TokenValues& replacements);

  // Resolve()
  //
  // Returns `text` with every token replaced by its value, adding each
  // replaced token to `used_tokens`; or nothing when a replacer answered
  // kUnavailable. Unknown tokens throw UnknownTokensException, after all
  // tokens were tried, unless `allow_unknown` is set: then they stay in the
  // text as written. A "${" without a closing '}' throws std::runtime_error.
  std::optional<std::string> Resolve(std::string_view text,
                                     std::set<std::string>& used_tokens,
                                     bool allow_unknown = false) const;

 private:
  std::vector<Replacer> replacers_;
};

// A replacer that answers the keys of `replacements` (exact match) with their
// values.
Replacer CreateTemplateReplacer(TokenValues replacements);

// A replacer for the tokens "1" to "n", answered with `values[0]` to
// `values[n - 1]`; other numbers get a hint naming the valid range.
Replacer CreateOneBasedPositionalReplacer(std::vector<std::string> values);

// A replacer for environment tokens: "env.NAME", optionally with a default as
// in "env.NAME:-default", and the short forms "home" (HOME) and "path"
// (PATH). `overrides` wins over `environment`, whose entries read
// "NAME=VALUE" and are copied.
Replacer GetInheritedEnvironmentReplacer(
    TokenValues overrides, std::span<const std::string> environment);

// As above, over a null-terminated array of "NAME=VALUE" entries such as
// `environ` or a Boost.Process environment's native_handle().
Replacer GetInheritedEnvironmentReplacer(TokenValues overrides,
                                         const char* const* environment);

// IsExecUnsupportedTemplateKey()
//
// The keys that only a lint run can give a value ("path", "cachedir",
// "runtime", "shared_cachedir"): running a tool outside a lint, with the
// environment of the enabled linters, has none for them. Exact and
// case-sensitive.
bool IsExecUnsupportedTemplateKey(std::string_view key);

// ExecUnsupportedKeysReplacer()
//
// Answers kUnavailable for those keys and kNotFound for every other; added
// last, so that it is asked first and a value naming one of them ends its
// expansion without a result.
Replacer ExecUnsupportedKeysReplacer();

}  // namespace torvy::base
