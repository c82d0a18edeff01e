/*
 * Turns the torvy-ignore comments of one text into a FileNoCheck: its entries, a map from covered
 * line, linter and issue to the governing entry, and diagnostics about the directives themselves.
 * FromSrc fetches the compiled expressions and runs a NoCheckParser over the lines. Preceding-line
 * directives wait in pending_ and block begins in open_blocks_ until a later line settles their
 * extent; Resolve then computes coverage from the complete entries. Governing entries are pointers
 * into the record's own entries, so these must be in place before Resolve runs, and a copy has to
 * rebuild the pointers.
 */
#include "torvy/cli/lint/landing/nocheck_parser.h"

#include <absl/container/btree_set.h>
#include <absl/strings/str_join.h>
#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <set>
#include <tuple>

#include "torvy/cli/lint/definition/lint_settings.h"
#include "torvy/cli/lint/results/line_index.h"
#include "torvy/cli/log.h"

namespace torvy::cli::lint {
namespace {

struct MetaIssueDefinition {
  // Becomes the diagnostic_name of the issue, which RemoveMetaIssues compares with the issue part
  // of a directive. Renaming a code therefore stops directives that name the old one from
  // matching.
  std::string_view code;
  // A format text with at most one "{}".
  std::string_view message;
  Level level;
};

constexpr MetaIssueDefinition kExtraWhitespace{
    "ignore-extra-whitespace",
    "Prefer `torvy-ignore(...)` to `torvy-ignore (...)`", Level::kNote};
constexpr MetaIssueDefinition kStyleInconsistent{
    "ignore-style-inconsistent",
    "Found torvy-ignore directives on preceding line(s) and at end of the "
    "line; try moving all the torvy-ignore directives to the preceding "
    "line(s)",
    Level::kNote};
constexpr MetaIssueDefinition kIsEmpty{
    "ignore-is-empty",
    "torvy-ignore() is invalid; try torvy-ignore(linter/issue)",
    Level::kMedium};
// The missing closing quote is part of the message users see.
constexpr MetaIssueDefinition kIsMalformed{
    "ignore-is-malformed",
    "Could not parse '{}' in torvy-ignore; it should look like "
    "'linter/issue[,linter/issue]",
    Level::kMedium};
constexpr MetaIssueDefinition kUnknownLinter{
    "ignore-unknown-linter", "'{}' is not a configured linter", Level::kMedium};
constexpr MetaIssueDefinition kDisabledLinter{
    "ignore-disabled-linter", "'{}' is a disabled linter", Level::kMedium};
// The messages of these four take two values, so they are formatted where they are raised and
// passed to the AddIssue overload that takes finished text.
constexpr std::string_view kBeginRepeated = "ignore-begin-repeated";
constexpr std::string_view kEndUnmatched = "ignore-end-unmatched";
constexpr std::string_view kBeginUnmatched = "ignore-begin-unmatched";
constexpr std::string_view kIsRedundant = "ignore-is-redundant";

// Must stay lower case, since MayHoldDirective folds the line and not the keyword, and must stay a
// part of every keyword given to Expressions, or the skipped lines would include real directives.
constexpr std::string_view kKeyword = "torvy-ignore";

// Every directive form contains the keyword, so lines without it (nearly
// all of a file) skip the five expressions.
bool MayHoldDirective(std::string_view line) {
  // Without this check the unsigned subtraction below would wrap on short lines and the loop would
  // read past the end.
  if (line.size() < kKeyword.size()) return false;
  const size_t last = line.size() - kKeyword.size();
  for (size_t i = 0; i <= last; ++i) {
    size_t j = 0;
    while (j < kKeyword.size()) {
      char c = line[i + j];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != kKeyword[j]) break;
      ++j;
    }
    if (j == kKeyword.size()) return true;
  }
  return false;
}

// A line of nothing but white space becomes an empty view. Only the tail is cut, so columns
// counted from the start of the result also hold for the full line.
std::string_view StripTrailingSpace(std::string_view line) {
  const size_t end = line.find_last_not_of(" \t\n\v\f\r");
  return end == std::string_view::npos ? std::string_view()
                                       : line.substr(0, end + 1);
}

// Splits at every ","; empty tokens stay, nothing is trimmed.
std::vector<std::string_view> SplitTokens(std::string_view text) {
  std::vector<std::string_view> tokens;
  size_t start = 0;
  for (;;) {
    const size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) {
      tokens.push_back(text.substr(start));
      return tokens;
    }
    tokens.push_back(text.substr(start, comma - start));
    start = comma + 1;
  }
}

std::string_view ToView(re2::StringPiece piece) {
  return {piece.data(), piece.size()};
}

struct Expressions {
  Expressions(const std::string& leader, const std::string& trailer) {
    // Each pattern has exactly three capturing groups, in the order ParseLine reads them: keyword,
    // space before the parenthesis, arguments. Heads and delimiter alternations must stay
    // non-capturing or the groups shift. With "//" as a leader, "// torvy-ignore(A/x): reason"
    // yields "torvy-ignore", "" and "A/x"; the text after the colon is matched and dropped.
    const auto make = [&](std::string_view head, std::string_view keyword) {
      return std::make_unique<RE2>(
          fmt::format("{}{}\\s*((?i){})(\\s*)\\((.*)\\)(?::.*)?\\s*{}?", head,
                      leader, keyword, trailer));
    };
    all = make("(?:\\s*)", "torvy-ignore-all");
    begin = make("(?:\\s*)", "torvy-ignore-begin");
    end = make("(?:\\s*)", "torvy-ignore-end");
    preceding_line = make("(?:\\s*)", "torvy-ignore");
    // The head accepts any text before the comment, including none, so this expression also
    // matches whatever preceding_line matches and has to be tried after it.
    end_of_line = make("(?:.*)", "torvy-ignore");
  }

  std::unique_ptr<RE2> all, begin, end, preceding_line, end_of_line;
};

// The expressions depend only on the configured comment delimiters, so each
// set is compiled once and shared (RE2 matches from many threads at once).
std::shared_ptr<const Expressions> ExpressionsFor(
    const NoCheckContext& context) {
  std::set<std::string> leaders;
  std::set<std::string> trailers;
  for (const auto& [name, format] : context.comment_formats) {
    if (format == nullptr) continue;
    leaders.insert(RE2::QuoteMeta(format->leading_delimiter));
    if (!format->trailing_delimiter.empty()) {
      trailers.insert(RE2::QuoteMeta(format->trailing_delimiter));
    }
  }
  std::string leader = fmt::format("(?:{})", absl::StrJoin(leaders, "|"));
  std::string trailer = fmt::format("(?:{})", absl::StrJoin(trailers, "|"));
  // Delimiters never hold a NUL, so it separates the two halves.
  std::string key = leader;
  key.push_back('\0');
  key += trailer;

  static std::mutex mutex;
  static absl::flat_hash_map<std::string, std::shared_ptr<const Expressions>>
      compiled;
  // Held while compiling too, so threads that ask for the same new set at once compile it once.
  // Clearing the map does not disturb a running parse, whose caller still holds its shared_ptr.
  std::lock_guard lock(mutex);
  auto found = compiled.find(key);
  if (found != compiled.end()) return found->second;
  // Each configuration change adds a set; a long-lived daemon keeps a few.
  if (compiled.size() >= 16) compiled.clear();
  auto expressions = std::make_shared<const Expressions>(leader, trailer);
  compiled.emplace(key, expressions);
  return expressions;
}

// Which entry governs a key: file before block before line directives, then
// the earlier begin, then the earlier line.
struct CoverageLess {
  // The precedence of scopes rests on the numeric order of the NoCheckScope enumerators. Within
  // one coverage set linter and issue are equal by construction, so scope, begin_line and line
  // decide. Entries equal in all five fields count as one, and the set keeps whichever was
  // inserted first.
  bool operator()(const NoCheckEntry* a, const NoCheckEntry* b) const {
    return std::tie(a->scope, a->begin_line, a->line, a->linter, a->issue) <
           std::tie(b->scope, b->begin_line, b->line, b->linter, b->issue);
  }
};

// The order in which entries enter the coverage sets, so that of two equal
// whole-file directives the higher one governs.
bool DirectiveOrder(const NoCheckEntry* a, const NoCheckEntry* b) {
  // Position comes first and the remaining fields break ties, as when one directive lists several
  // tokens. That gives a repeatable order to entries coming out of hash containers.
  return std::tie(a->directive_line, a->directive_column, a->scope, a->linter,
                  a->issue, a->begin_line, a->end_line, a->line) <
         std::tie(b->directive_line, b->directive_column, b->scope, b->linter,
                  b->issue, b->begin_line, b->end_line, b->line);
}

std::string_view ScopeKeyword(NoCheckScope scope) {
  switch (scope) {
    case NoCheckScope::kFile:
      return "torvy-ignore-all";
    case NoCheckScope::kBlock:
      return "torvy-ignore-begin";
    case NoCheckScope::kPrecedingLine:
    case NoCheckScope::kEndOfLine:
      break;
  }
  return "torvy-ignore";
}

}  // namespace

// Rebuilt from a single entry, not quoted from the source: a directive torvy-ignore(A/x,B) has the
// two labels "torvy-ignore(A/x)" and "torvy-ignore(B)".
std::string NoCheckLabel(const NoCheckEntry& entry) {
  if (entry.issue.empty()) {
    return fmt::format("{}({})", ScopeKeyword(entry.scope), entry.linter);
  }
  return fmt::format("{}({}/{})", ScopeKeyword(entry.scope), entry.linter,
                     entry.issue);
}

// The state of one parse.
class NoCheckParser {
 public:
  // The lines are views, and so are the keys and arguments of open_blocks_, so the text must
  // outlive the parser. Entries own their strings.
  NoCheckParser(const std::string& path, std::string_view text,
                const NoCheckContext& context)
      : path_(path),
        file_path_(path),
        lines_(LineIndex(text, 1).lines()),
        linters_(context.linters) {}

  FileNoCheck Parse(const Expressions& expressions) {
    for (line_index_ = 0; line_index_ < lines_.size(); ++line_index_) {
      ParseLine(expressions, StripTrailingSpace(lines_[line_index_]));
    }
    // Runs still pending at the end reach past the last line, so a run that
    // ends the file covers its last line.
    ClosePending(lines_.size() + 1);
    // Steps from here on depend on their order. Entries move into the result before Resolve, which
    // stores pointers to them there; issues_ moves last because both this call and Resolve still
    // add to it.
    RaiseUnmatchedBegins();
    FileNoCheck result;
    result.path_ = path_;
    result.nochecks_ = std::move(entries_);
    Resolve(result);
    result.issues_by_line_ = std::move(issues_);
    CLI_LOG(trace, "#nochecks={} #nocheck-keys={}", result.nochecks_.size(),
            result.nocheck_keys_.size());
    return result;
  }

 private:
  struct OpenBlock {
    uint64_t line;
    uint64_t column;
    std::string_view arguments;
  };

  // One-based, which leaves 0 free to mean "not used" in an entry's line fields.
  uint64_t LineNumber() const { return line_index_ + 1; }

  void ParseLine(const Expressions& expressions, std::string_view line) {
    if (!MayHoldDirective(line)) {
      // The end is exclusive, so adding one includes this line in the run. A blank line counts as
      // well: directly after a directive, it is the line that gets covered.
      ClosePending(LineNumber() + 1);
      return;
    }
    re2::StringPiece keyword, space, arguments;
    const auto match = [&](const RE2& re) {
      return RE2::FullMatch(line, re, &keyword, &space, &arguments);
    };
    // Valid only after a successful match, when `keyword` points into `line`. It is the one-based
    // byte position of the keyword, not of the comment leader: 4 for "// torvy-ignore(A)".
    const auto column = [&] {
      return static_cast<uint64_t>(keyword.data() - line.data()) + 1;
    };
    const uint64_t number = LineNumber();
    if (match(*expressions.all)) {
      const uint64_t col = column();
      CheckSpace(number, col, space);
      CLI_LOG(trace, "entire file {}", ToView(arguments));
      for (auto& [linter, issue] :
           LexDirective(number, col, ToView(arguments))) {
        AddEntry({std::move(linter), std::move(issue), NoCheckScope::kFile, 0,
                  0, 0, number, col});
      }
    } else if (match(*expressions.begin)) {
      const uint64_t col = column();
      CheckSpace(number, col, space);
      const std::string_view text = ToView(arguments);
      // Begin and end are paired by their exact argument text, so "A,B" is not closed by "B,A". A
      // repeated begin is reported and otherwise ignored; the block stays open from the first one.
      if (open_blocks_.contains(text)) {
        AddIssue(number, col, kBeginRepeated,
                 fmt::format("torvy-ignore-begin({}) duplicated on line {}",
                             text, number),
                 Level::kMedium);
      } else {
        open_blocks_.emplace(text, OpenBlock{number, col, text});
      }
    } else if (match(*expressions.end)) {
      const uint64_t col = column();
      CheckSpace(number, col, space);
      const std::string_view text = ToView(arguments);
      const auto it = open_blocks_.find(text);
      if (it == open_blocks_.end()) {
        AddIssue(number, col, kEndUnmatched,
                 fmt::format("torvy-ignore-end({}) is not matched by a "
                             "torvy-ignore-begin({})",
                             text, text),
                 Level::kMedium);
        return;
      }
      // Copied because the erase invalidates the iterator. Erasing lets the same arguments open
      // another block further down.
      const OpenBlock block = it->second;
      open_blocks_.erase(it);
      CLI_LOG(trace, "block {}-{} for {}", block.line, number, text);
      // The arguments are checked only now, and complaints are placed at the begin directive. A
      // begin that is never closed is thus reported as unmatched, without any check of its tokens.
      for (auto& [linter, issue] :
           LexDirective(block.line, block.column, block.arguments)) {
        CLI_LOG(trace, "block token {}/{} {}-{}", linter, issue, block.line,
                number);
        AddEntry({std::move(linter), std::move(issue), NoCheckScope::kBlock, 0,
                  block.line, number, block.line, block.column});
      }
    } else if (match(*expressions.preceding_line)) {
      const uint64_t col = column();
      CheckSpace(number, col, space);
      for (auto& [linter, issue] :
           LexDirective(number, col, ToView(arguments))) {
        // The end_line of 0 is a placeholder that ClosePending fills in; until then the entry must
        // not reach entries_.
        pending_.push_back({std::move(linter), std::move(issue),
                            NoCheckScope::kPrecedingLine, 0, number + 1, 0,
                            number, col});
      }
    } else if (match(*expressions.end_of_line)) {
      const uint64_t col = column();
      CheckSpace(number, col, space);
      // The pending run is reported but not closed here, so it goes on to the next line that holds
      // no directive.
      if (!pending_.empty()) AddIssue(number, col, kStyleInconsistent);
      for (auto& [linter, issue] :
           LexDirective(number, col, ToView(arguments))) {
        AddEntry({std::move(linter), std::move(issue), NoCheckScope::kEndOfLine,
                  number, 0, 0, number, col});
      }
    } else {
      // The keyword is there but not in a directive form, for instance without parentheses, so the
      // line is treated like ordinary code.
      ClosePending(number + 1);
    }
  }

  // Returns the linter and issue pairs that may take effect, raising an issue for each rejected
  // token. An unknown or disabled linter costs just its own token, while a malformed one discards
  // the whole directive, including good tokens before it. As nothing is trimmed, "A, B" is
  // malformed because of the space before B.
  std::vector<std::pair<std::string, std::string>> LexDirective(
      uint64_t line, uint64_t column, std::string_view arguments) {
    std::vector<std::pair<std::string, std::string>> tokens;
    if (arguments.empty()) {
      AddIssue(line, column, kIsEmpty);
      return tokens;
    }
    // The linter ends at the first slash and the issue takes the rest, so "A/x/y" gives "A" and
    // "x/y". A token without a slash leaves the issue empty.
    static const RE2 kToken(R"(([\w-]+)(?:/(.+))?)");
    for (const std::string_view token : SplitTokens(arguments)) {
      CLI_LOG(trace, "token at {}:{}: {}", line, column, token);
      std::string linter;
      std::string issue;
      if (!RE2::FullMatch(token, kToken, &linter, &issue)) {
        AddIssue(line, column, kIsMalformed, token);
        return {};
      }
      // This name is accepted without a lookup, so it works even if the context does not list it
      // as a linter.
      if (linter != kTorvyLinter) {
        const auto it = linters_.find(linter);
        if (it == linters_.end()) {
          AddIssue(line, column, kUnknownLinter, token);
          continue;
        }
        if (!it->second) {
          AddIssue(line, column, kDisabledLinter, token);
          continue;
        }
      }
      tokens.emplace_back(std::move(linter), std::move(issue));
    }
    return tokens;
  }

  // Purely advisory: the directive still takes effect.
  void CheckSpace(uint64_t line, uint64_t column, re2::StringPiece space) {
    if (!space.empty()) AddIssue(line, column, kExtraWhitespace);
  }

  // An equal entry already present is kept, so "A,A" in one directive leaves a single entry.
  void AddEntry(NoCheckEntry entry) { entries_.try_emplace(std::move(entry)); }

  // Gives every waiting entry the same exclusive end, which is how stacked directives all reach
  // the code below them. The clear is required, as the entries have been moved from.
  void ClosePending(uint64_t end_line) {
    for (NoCheckEntry& entry : pending_) {
      entry.end_line = end_line;
      AddEntry(std::move(entry));
    }
    pending_.clear();
  }

  void AddIssue(uint64_t line, uint64_t column,
                const MetaIssueDefinition& definition,
                std::string_view argument = {}) {
    AddIssue(line, column, definition.code,
             fmt::format(fmt::runtime(definition.message), argument),
             definition.level);
  }

  void AddIssue(uint64_t line, uint64_t column, std::string_view code,
                std::string message, Level level) {
    Diagnostic issue;
    issue.line = line;
    issue.column = column;
    issue.file_path.path = file_path_;
    issue.message = std::move(message);
    issue.diagnostic_name = code;
    issue.level = level;
    issues_[line].push_back(std::move(issue));
  }

  void RaiseUnmatchedBegins() {
    std::vector<OpenBlock> open;
    for (const auto& [text, block] : open_blocks_) open.push_back(block);
    // The hash map has no useful order. A line can open at most one block, so the line number
    // alone decides.
    std::sort(
        open.begin(), open.end(),
        [](const OpenBlock& a, const OpenBlock& b) { return a.line < b.line; });
    for (const OpenBlock& block : open) {
      AddIssue(block.line, block.column, kBeginUnmatched,
               fmt::format("torvy-ignore-begin({}) is not matched by a "
                           "torvy-ignore-end({})",
                           block.arguments, block.arguments),
               Level::kMedium);
    }
  }

  // Chooses the governing entry of every covered key and reports the
  // entries it shadows.
  void Resolve(FileNoCheck& result) {
    // Works per key of line, linter and issue. A directive for "A" and one for "A/x" have
    // different keys, so neither shadows the other here.
    std::vector<const NoCheckEntry*> ordered;
    ordered.reserve(result.nochecks_.size());
    for (const auto& [entry, usage] : result.nochecks_)
      ordered.push_back(&entry);
    std::sort(ordered.begin(), ordered.end(), DirectiveOrder);

    absl::flat_hash_map<NoCheckKey,
                        absl::btree_set<const NoCheckEntry*, CoverageLess>>
        coverage;
    const auto cover = [&](const NoCheckEntry* entry, uint64_t line) {
      coverage[NoCheckKey{line, entry->linter, entry->issue}].insert(entry);
    };
    for (const NoCheckEntry* entry : ordered) {
      switch (entry->scope) {
        case NoCheckScope::kFile:
          // Starts at 0, a line that no other scope covers, and so adds one key more than the file
          // has lines.
          for (uint64_t line = 0; line <= lines_.size(); ++line)
            cover(entry, line);
          break;
        case NoCheckScope::kBlock:
        case NoCheckScope::kPrecedingLine:
          for (uint64_t line = entry->begin_line; line < entry->end_line;
               ++line) {
            cover(entry, line);
          }
          break;
        case NoCheckScope::kEndOfLine:
          cover(entry, entry->line);
          break;
      }
    }

    // Sets, because the same pair meets on each line where the two overlap but is to be reported
    // once.
    absl::flat_hash_map<const NoCheckEntry*,
                        absl::flat_hash_set<const NoCheckEntry*>>
        shadows;
    result.nocheck_keys_.reserve(coverage.size());
    for (const auto& [key, entries] : coverage) {
      const NoCheckEntry* governing = *entries.begin();
      result.nocheck_keys_.emplace(key, governing);
      for (auto it = std::next(entries.begin()); it != entries.end(); ++it) {
        shadows[governing].insert(*it);
      }
    }

    std::vector<std::pair<const NoCheckEntry*, const NoCheckEntry*>> redundant;
    for (const auto& [governing, shadowed] : shadows) {
      for (const NoCheckEntry* entry : shadowed) {
        redundant.emplace_back(entry, governing);
      }
    }
    // Pointer-keyed hash containers iterate in varying order; sorting keeps the order of the
    // issues stable from run to run.
    std::sort(redundant.begin(), redundant.end(),
              [](const auto& a, const auto& b) {
                if (a.first != b.first) return DirectiveOrder(a.first, b.first);
                return DirectiveOrder(a.second, b.second);
              });
    for (const auto& [entry, governing] : redundant) {
      const std::string label = NoCheckLabel(*entry);
      CLI_LOG(trace, "nc {} at {}:{} is redundant with {} at {}:{}", label,
              entry->directive_line, entry->directive_column,
              NoCheckLabel(*governing), governing->directive_line,
              governing->directive_column);
      AddIssue(entry->directive_line, entry->directive_column, kIsRedundant,
               fmt::format("{} is redundant with line {}", label,
                           governing->directive_line),
               Level::kMedium);
    }
  }

  uint64_t line_index_ = 0;
  absl::flat_hash_map<std::string_view, OpenBlock> open_blocks_;
  std::string path_;
  // The meta issues' file.
  base::RelativePath file_path_;
  std::vector<std::string_view> lines_;
  absl::flat_hash_map<std::string, bool> linters_;
  FileNoCheck::Entries entries_;
  // Preceding-line entries whose end is not known yet.
  std::vector<NoCheckEntry> pending_;
  FileNoCheck::IssuesByLine issues_;
};

FileNoCheck FileNoCheck::FromSrc(const std::string& path, std::string_view text,
                                 const NoCheckContext& context) {
  // Keeps the expressions alive for the whole parse, even if another thread empties the shared map
  // meanwhile.
  const std::shared_ptr<const Expressions> expressions =
      ExpressionsFor(context);
  return NoCheckParser(path, text, context).Parse(*expressions);
}

// Copying the key map as it stands would leave its pointers aimed at the entries of `other`, which
// may be destroyed first.
FileNoCheck::FileNoCheck(const FileNoCheck& other)
    : path_(other.path_),
      nochecks_(other.nochecks_),
      issues_by_line_(other.issues_by_line_),
      covering_linters_(other.covering_linters_) {
  // Point the keys at this record's own entries.
  nocheck_keys_.reserve(other.nocheck_keys_.size());
  for (const auto& [key, entry] : other.nocheck_keys_) {
    // Dereferenced unchecked: each governing entry is one of the other record's entries, and those
    // were all copied above. Key and pointer are both taken from `own`, so nothing here refers
    // back to `other`.
    const NoCheckEntry& own = nochecks_.find(*entry)->first;
    nocheck_keys_.emplace(NoCheckKey{key.line, own.linter, own.issue}, &own);
  }
}

FileNoCheck& FileNoCheck::operator=(const FileNoCheck& other) {
  // The copy is complete before this record changes, then is moved in. The key pointers stay right
  // only as long as a move leaves the entries at their addresses.
  if (this != &other) *this = FileNoCheck(other);
  return *this;
}

const NoCheckEntry* FileNoCheck::FindKey(const NoCheckKey& key) const {
  const auto it = nocheck_keys_.find(key);
  return it == nocheck_keys_.end() ? nullptr : it->second;
}

// For keys known to be covered; FindKey is the one that answers null for the rest.
const NoCheckEntry& FileNoCheck::KeyAt(const NoCheckKey& key) const {
  return *nocheck_keys_.at(key);
}

// Null when the entry is not in this record. The non-const form exposes the stored usage for
// updating in place, while the entry itself is the map's key.
FileNoCheck::Entries::value_type* FileNoCheck::FindEntry(
    const NoCheckEntry& entry) {
  const auto it = nochecks_.find(entry);
  return it == nochecks_.end() ? nullptr : &*it;
}

const FileNoCheck::Entries::value_type* FileNoCheck::FindEntry(
    const NoCheckEntry& entry) const {
  const auto it = nochecks_.find(entry);
  return it == nochecks_.end() ? nullptr : &*it;
}

// Removes the directive issues on `line` that entry_ names, or all of them when it names no issue,
// and tells whether any went. The entry's linter and range are not checked here, so the caller
// must pick a fitting line. An emptied list stays in the map, and a repeated call then returns
// false.
bool RemoveMetaIssues::operator()(uint64_t line) {
  const auto it = file_.issues_by_line().find(line);
  if (it == file_.issues_by_line().end()) return false;
  std::vector<Diagnostic>& issues = it->second;
  const size_t before = issues.size();
  std::erase_if(issues, [&](const Diagnostic& issue) {
    return entry_.issue.empty() || issue.diagnostic_name == entry_.issue;
  });
  if (issues.size() == before) return false;
  // Stays set over later calls that remove nothing.
  removed_ = true;
  return true;
}

}  // namespace torvy::cli::lint
