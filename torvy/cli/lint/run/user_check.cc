#include "torvy/cli/lint/run/user_check.h"

#include <fmt/color.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <grpcpp/client_context.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "torvy/base/cli/prompt.h"
#include "torvy/base/exceptions.h"
#include "torvy/base/files/key_press.h"
#include "torvy/base/strings/strings.h"
#include "torvy/cli/lint/definition/client_options.h"

namespace torvy::cli::lint {
namespace {

const fmt::text_style kGrey = fmt::fg(fmt::terminal_color::bright_black);
const fmt::text_style kBold = fmt::emphasis::bold;

// `text` without its terminal styles (SGR sequences): the daemon styles the
// diagnostics and diffs it hands out whatever this terminal wants.
std::string WithoutReviewStyles(std::string_view text) {
  std::string plain;
  plain.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
      size_t end = i + 2;
      while (end < text.size() &&
             (std::isdigit(static_cast<unsigned char>(text[end])) ||
              text[end] == ';')) {
        ++end;
      }
      if (end < text.size() && text[end] == 'm') {
        i = end;
        continue;
      }
    }
    plain.push_back(text[i]);
  }
  return plain;
}

bool IsHook(Trigger trigger) {
  return trigger == Trigger::kGitCommit || trigger == Trigger::kGitPush;
}

// The state of one interactive run; passes share it.
class UserLoop {
 public:
  UserLoop(const CheckIo& io, CheckSession& session,
           const ClientOptions& options)
      : io_(io),
        session_(session),
        options_(options),
        hide_details_(io.json || options.diff_mode == DiffMode::kNone ||
                      (options.autofix_mode == AutofixMode::kApplyAll &&
                       options.diff_mode == DiffMode::kCompact)),
        quiet_(hide_details_) {}

  UserCheckResult Run(uint64_t queued_files) {
    // Under --fix nothing is asked, so the loop's text can wait for its end:
    // a file restored then must not read as formatted or fixed.
    if (options_.autofix_mode == AutofixMode::kApplyAll && !io_.json) {
      held_.emplace();
    }
    try {
      UserCheckResult result = RunPasses(queued_files);
      ReleaseHeld();
      return result;
    } catch (...) {
      ReleaseHeld();
      throw;
    }
  }

 private:
  UserCheckResult RunPasses(uint64_t queued_files) {
    UserCheckResult result;
    if (queued_files == 0) {
      session_.FinishDisplay();
      return result;
    }
    const auto skipped = [&] {
      result.state.check_skipped = true;
      session_.SkipUsageTracking();
      return std::move(result);
    };
    for (;;) {
      applied_this_pass_ = false;
      if (RunPass()) return skipped();
      if (applied_this_pass_ && hide_details_) Write("\n");
      session_.QueueOverwritten();
      if (session_.DoneLinting()) break;
      // Another pass follows and replaces the lint actions.
      if (pass_state_pending_) TakePassState(session_.GetLandingState());
      std::vector<std::string> stuck;
      for (const auto& [path, file] : files_) {
        if (ReachedIterationLimit(file)) stuck.push_back(path);
      }
      if (!stuck.empty()) {
        session_.RestoreFiles(stuck);
        restored_.insert(stuck.begin(), stuck.end());
        // The last pass linted contents the restore undid. One more pass
        // over the restored files (queued already, as overwritten ones)
        // applies nothing, so that the report tells what they hold.
        offer_fixes_ = false;
        if (RunPass()) return skipped();
        break;
      }
      if (!io_.json) Write("Re-checking autofixed files...\n\n");
      ++iteration_;
    }
    result.state = session_.GetLandingState();
    // The last pass's state is also the one asked for after it.
    if (pass_state_pending_) TakePassState(result.state);
    result.state.show_new_user_hint = first_pass_new_user_hint_;
    AddLoopAbortFailures(files_, io_.report_dir, result.state);
    result.state.AddFailuresNotice();
    result.checked_file_count = first_pass_file_count_;
    return result;
  }

  // One pass: lint, then every pending diagnostic. True when the user
  // skipped the run.
  bool RunPass() {
    std::unique_ptr<grpc::ClientContext> context = session_.NewLintContext();
    std::atomic<bool> skipped = false;
    {
      // The listener reads keys, so it only runs on a terminal: on a pipe it
      // would swallow the answers meant for the prompts.
      std::optional<base::KeyPressListener> listener;
      if (IsHook(options_.trigger) &&
          ::isatty(::fileno(io_.in.stream())) != 0) {
        grpc::ClientContext* lint_context = context.get();
        listener.emplace(io_.in, ' ', [&skipped, lint_context] {
          skipped = true;
          lint_context->TryCancel();
        });
      }
      session_.Lint(*context);
      if (skipped) return true;
      // Asked for once the findings are walked: the walk leaves the pass's
      // lint actions as they are, and a single pass then needs one landing
      // state, not two.
      pass_state_pending_ = first_pass_file_count_ == 0;
    }
    context.reset();

    // What needs no answer is discarded by the session in the same call.
    const auto filter = [this] {
      return !offer_fixes_ || RestIsSilent()
                 ? CheckSession::PromptFilter::kNone
                 : CheckSession::PromptFilter::kWithAutofix;
    };
    while (std::optional<CheckSession::Diagnostic> diagnostic =
               session_.GetCurrentDiagnostic(filter())) {
      // JSON output answers nothing unless it applies every fix: the
      // session discarded its findings already (RestIsSilent).
      if (diagnostic->autofixes.empty() && !diagnostic->not_applicable) {
        session_.Discard();
        continue;
      }
      ++shown_;
      if (diagnostic->not_applicable) {
        ShowNotApplicable(*diagnostic);
        session_.Discard();
        continue;
      }
      const bool details = Show(*diagnostic);
      Decide(*diagnostic, details);
    }
    return false;
  }

  // Whether the walk's remaining findings would each be discarded without
  // a word: then the session discards them in one call, not two calls per
  // finding (thousands of round trips on a large check). A fix of a checked
  // snapshot may still be reported as not applicable, one line each.
  bool RestIsSilent() const {
    if (!hide_details_ || options_.autofix_mode == AutofixMode::kApplyAll) {
      return false;
    }
    return io_.json ||
           !(options_.index || options_.index_file || options_.commit_ref ||
             options_.commit_ref_from_pre_push);
  }

  // Prints what is due for the diagnostic; true when its details were
  // printed.
  bool Show(const CheckSession::Diagnostic& diagnostic) {
    if (hide_details_) return false;
    if (shown_ == 1) {
      Write(fmt::emphasis::bold | fmt::fg(fmt::terminal_color::black) |
                fmt::bg(fmt::terminal_color::bright_white),
            "  AUTOFIXES  ");
      Write("\n\n");
    } else if (options_.autofix_mode != AutofixMode::kPromptUser &&
               options_.diff_mode != DiffMode::kFull && shown_ == 6) {
      Write(kBold | kGrey,
            "...Hiding additional autofix details (use --diff=full to print "
            "all autofixes)...\n\n");
      hide_details_ = true;
      quiet_ = true;
      return false;
    }
    Write(fmt::format("{}\n", diagnostic.diagnostic));
    if (diagnostic.autofixes.size() == 1) {
      Write(fmt::format("{}\n", diagnostic.autofixes[0].diff));
    } else {
      for (size_t i = 0; i < diagnostic.autofixes.size(); ++i) {
        Write(kBold, fmt::format(" Option #{}\n", i + 1));
        Write(fmt::format("{}\n", diagnostic.autofixes[i].diff));
      }
    }
    return true;
  }

  // A fix of the checked snapshot whose file differs in the work tree: shown
  // for what it would change, never asked about nor applied.
  void ShowNotApplicable(const CheckSession::Diagnostic& diagnostic) {
    if (io_.json) return;
    const bool details = Show(diagnostic);
    std::vector<std::string> files;
    for (const Client::Autofix& autofix : diagnostic.autofixes) {
      for (const base::RelativePath& path : autofix.paths) {
        if (std::find(files.begin(), files.end(), path.string()) ==
            files.end()) {
          files.push_back(path.string());
        }
      }
    }
    if (files.empty()) files.push_back(diagnostic.path);
    const char* snapshot =
        options_.index || options_.index_file ? "index" : "commit";
    Write(kGrey,
          fmt::format("  {} not applicable: the work tree differs from the "
                      "checked {} in {}.\n",
                      diagnostic.formatter ? "Formatting" : "Autofix", snapshot,
                      base::HarmlessText(
                          fmt::format("{}", fmt::join(files, ", ")), false)));
    if (details) Write("\n");
  }

  void Decide(const CheckSession::Diagnostic& diagnostic, bool details) {
    const size_t count = diagnostic.autofixes.size();
    switch (options_.autofix_mode) {
      case AutofixMode::kSkipAll:
        session_.Discard();
        return;
      case AutofixMode::kApplyAll:
        if (count == 1) {
          Apply(diagnostic, 0);
        } else {
          DiscardWithMessage(diagnostic, details);
        }
        return;
      case AutofixMode::kPromptUser:
        break;
    }
    // Nobody to ask where the answers would come from a pipe or a file and
    // the question would land among the results.
    if (!details || !io_.terminal) {
      session_.Discard();
      return;
    }
    std::optional<uint32_t> choice =
        count == 1 ? AskYesNo(diagnostic) : AskNumber(count);
    if (choice) {
      Apply(diagnostic, *choice);
    } else {
      DiscardWithMessage(diagnostic, details);
    }
  }

  std::optional<uint32_t> AskYesNo(const CheckSession::Diagnostic& diagnostic) {
    bool yes = false;
    FlushForPrompt();
    Tty().Prompt(diagnostic.formatter ? "Apply formatting" : "Apply autofix",
                 yes, true, prompt_state_);
    return yes ? std::optional<uint32_t>(0) : std::nullopt;
  }

  // The numbered choice among several autofixes; none for "n", and for an
  // ended input, which must never apply anything.
  std::optional<uint32_t> AskNumber(size_t count) {
    const std::string prompt = Styled(
        kBold, fmt::format("→ Apply autofix (1-{} or n to discard): ", count));
    const std::string hint = fmt::format(
        "Please enter the autofix number to apply (1-{}) or n to discard",
        count);
    for (;;) {
      std::string answer;
      FlushForPrompt();
      try {
        Tty().PromptForAnswer(answer, prompt, hint);
      } catch (const base::UserException&) {
        return std::nullopt;
      }
      if (answer == "n" || answer == "N") return std::nullopt;
      char* end = nullptr;
      errno = 0;
      const long long number = std::strtoll(answer.c_str(), &end, 10);
      if (end == answer.c_str() || errno == ERANGE) {
        Write(fmt::format("  {}\n\n", hint));
        continue;
      }
      if (number < 1 || static_cast<unsigned long long>(number) > count) {
        Write(fmt::format(
            "  Please choose value between {} and {} (inclusive)\n\n", 1,
            count));
        continue;
      }
      return static_cast<uint32_t>(number - 1);
    }
  }

  void DiscardWithMessage(const CheckSession::Diagnostic& diagnostic,
                          bool details) {
    if (details && options_.autofix_mode != AutofixMode::kSkipAll) {
      Write(kGrey,
            fmt::format("  {} discarded.\n\n",
                        diagnostic.formatter ? "Formatting" : "Autofix"));
    }
    session_.Discard();
  }

  void Apply(const CheckSession::Diagnostic& diagnostic, uint32_t index) {
    session_.Apply(index);
    applied_this_pass_ = true;
    const bool apply_all = options_.autofix_mode == AutofixMode::kApplyAll;
    for (const Client::Autofix& autofix : diagnostic.autofixes) {
      for (const base::RelativePath& relative : autofix.paths) {
        const std::string path = relative.string();
        FileAutofixState& file = files_[path];
        file.linters.insert(diagnostic.linter);
        const bool new_pass = file.iterations.insert(iteration_).second;
        if (io_.json || !apply_all) continue;
        if (!new_pass && !file.announce) continue;
        bool& shown =
            diagnostic.formatter ? file.formatted_shown : file.fixed_shown;
        if (quiet_ && shown) continue;
        shown = true;
        std::string line =
            Styled(fmt::fg(fmt::terminal_color::bright_green), " ✔ ");
        line += diagnostic.formatter ? "Formatted " : "Auto-fixed ";
        // The path is the repository's: no escape sequence of its name
        // reaches the terminal.
        line +=
            Styled(fmt::emphasis::underline, base::HarmlessText(path, false));
        line += "\n";
        if (quiet_) {
          file.announce = false;
        } else {
          line += "\n";
          file.announce = true;
        }
        Emit(std::move(line), path);
      }
    }
    // Once per applied diagnostic, however many files its autofixes name.
    if (!io_.json && !apply_all && !quiet_) {
      Write(kGrey,
            fmt::format("  {} applied.\n\n",
                        diagnostic.formatter ? "Formatting" : "Autofix"));
    }
  }

  std::string Styled(const fmt::text_style& style,
                     const std::string& text) const {
    return io_.color == 1 ? fmt::format(style, "{}", text) : text;
  }
  void Write(const fmt::text_style& style, const std::string& text) {
    Emit(Styled(style, text));
  }
  void Write(const std::string& text) {
    Emit(io_.color == 1 ? text : WithoutReviewStyles(text));
  }
  // `about`: the file an announcement names, left out when it was restored.
  void Emit(std::string text, std::string about = {}) {
    if (held_) {
      held_->push_back({.text = std::move(text), .about = std::move(about)});
    } else {
      io_.out.Write(text);
    }
  }
  void ReleaseHeld() {
    if (!held_) return;
    std::vector<HeldText> held = std::move(*held_);
    held_.reset();
    for (const HeldText& piece : held) {
      if (!piece.about.empty() && restored_.contains(piece.about)) continue;
      io_.out.Write(piece.text);
    }
  }
  void FlushForPrompt() { io_.out.Flush(); }

  // One prompt reader for the whole run, so that answers read ahead into
  // its buffer are not lost between prompts.
  base::Tty& Tty() {
    if (!tty_) {
      tty_.emplace(base::File::Duplicate(io_.in, "r"),
                   base::File::Duplicate(io_.out, "w"));
    }
    return *tty_;
  }

  const CheckIo& io_;
  CheckSession& session_;
  const ClientOptions& options_;
  uint64_t iteration_ = 1;
  uint64_t shown_ = 0;
  bool hide_details_;
  bool quiet_;
  base::MultiPromptState prompt_state_ = base::MultiPromptState::kAsk;
  AutofixMap files_;
  uint64_t first_pass_file_count_ = 0;
  bool first_pass_new_user_hint_ = false;
  // The landing state of the pass just linted is still to be read.
  bool pass_state_pending_ = false;

  void TakePassState(const LandingState& state) {
    first_pass_file_count_ = CountCheckedFiles(state.lint_actions);
    first_pass_new_user_hint_ = state.show_new_user_hint;
    pass_state_pending_ = false;
  }
  bool applied_this_pass_ = false;
  // False for the pass after a restore, which applies nothing.
  bool offer_fixes_ = true;
  // The files put back as they were before the run.
  std::set<std::string> restored_;
  struct HeldText {
    std::string text;
    std::string about;
  };
  // The text not written yet; none when it goes out at once.
  std::optional<std::vector<HeldText>> held_;
  std::optional<base::Tty> tty_;
};

}  // namespace

UserCheckResult UserCheck(const CheckIo& io, CheckSession& session,
                          const ClientOptions& options, uint64_t queued_files) {
  return UserLoop(io, session, options).Run(queued_files);
}

}  // namespace torvy::cli::lint
