/*
 * Records a fatal signal as a small text file and turns such files into error events.
 * InstallCrashHandler stores the directory and the fixed facts in globals and hooks the signals;
 * on a crash HandleCrash has WriteReport write the file, then lets the signal end the process.
 * FindCrashReports lists the finished files, ParseCrashReport reads the text of one and
 * CrashReportToEvent builds the event from it. Writer and parser must agree on the header, the key
 * names and the number bases.
 */
#include "torvy/cli/error_reporting/crash_handler.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>
#include <unwind.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cstring>
#include <mutex>
#include <string>

#include "torvy/base/strings/fixed_text.h"
#include "torvy/cli/sentry/reports.h"

namespace torvy::cli::error_reporting {
namespace {

// The index of a signal here is also its index in g_previous.
constexpr std::array<int, 5> kSignals = {SIGSEGV, SIGBUS, SIGILL, SIGFPE,
                                         SIGABRT};
// ParseCrashReport accepts only this exact first line, so changing it makes reports already on
// disk unreadable.
constexpr std::string_view kHeaderLine = "torvy crash report 1\n";
constexpr int kMaxFrames = 64;
// WriteReport needs a good part of this: its path and head buffers hold over 4 KB each, and the
// unwinder runs on the same stack.
constexpr size_t kAltStackSize = 64 * 1024;
// Parsing stops here: a report is a few kilobytes.
constexpr size_t kMaxReportBytes = 64 * 1024;

// Everything the handler reads is prepared before any signal can arrive;
// the handler itself never allocates, locks or formats through a library.
char g_directory[PATH_MAX];
// Complete report lines without a closing zero byte; g_facts_length says how many bytes count.
char g_facts[1024];
size_t g_facts_length = 0;
// Set by the first crash and never cleared, so a process writes at most one report.
std::atomic<bool> g_crashing = false;
std::array<struct sigaction, kSignals.size()> g_previous;
bool g_installed = false;
std::mutex g_install_mutex;

// A text assembled with async-signal-safe steps only.
struct Buffer : base::FixedText<PATH_MAX + 256> {
  void AppendHex(uint64_t value) {
    Append("0x");
    AppendNumber(value, 16);
  }
};

// One write may take fewer bytes than asked, so the loop goes on from where it stopped. An error
// or a zero result ends it and leaves the rest unwritten.
void WriteAll(int fd, const char* data, size_t length) {
  while (length > 0) {
    const ssize_t n = ::write(fd, data, length);
    if (n <= 0) return;
    data += n;
    length -= static_cast<size_t>(n);
  }
}

struct Walk {
  uint64_t* frames;
  int count;
};

// The unwinder calls this for one frame after another, and a result other than _URC_NO_REASON ends
// the walk. The count is checked before the store, so frames needs room for kMaxFrames entries.
_Unwind_Reason_Code CollectFrame(_Unwind_Context* context, void* arg) {
  auto* walk = static_cast<Walk*>(arg);
  const uintptr_t ip = _Unwind_GetIP(context);
  if (ip == 0 || walk->count >= kMaxFrames) return _URC_END_OF_STACK;
  walk->frames[walk->count++] = ip;
  return _URC_NO_REASON;
}

bool HasFaultAddress(int signal_number) {
  return signal_number == SIGSEGV || signal_number == SIGBUS ||
         signal_number == SIGILL || signal_number == SIGFPE;
}

void WriteReport(int signal_number, const siginfo_t* info,
                 const void* context) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const auto pid = static_cast<uint64_t>(::getpid());
  const auto tid = static_cast<uint64_t>(::syscall(SYS_gettid));

  Buffer final_path;
  final_path.AppendCString(g_directory);
  final_path.Append("/");
  final_path.AppendNumber(static_cast<uint64_t>(now.tv_sec), 10);
  final_path.Append("-");
  final_path.AppendNumber(pid, 10);
  final_path.Append("-");
  final_path.AppendNumber(tid, 10);
  final_path.Append(kCrashReportSuffix);
  // The report grows under a .tmp name, which FindCrashReports skips by its extension. The rename
  // at the end makes it visible in one step, after the last line has been written.
  Buffer temporary;
  temporary.Append(final_path.data, final_path.length);
  temporary.Append(".tmp");

  // O_EXCL refuses a name that already exists and O_NOFOLLOW a symbolic link, so no other file is
  // overwritten. The mode lets only the owner read the report.
  const int fd =
      ::open(temporary.data,
             O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  Buffer head;
  head.Append(kHeaderLine);
  head.Append("signal: ");
  head.AppendNumber(static_cast<uint64_t>(signal_number), 10);
  head.Append("\nfault_address: ");
  // si_addr shares its storage with other fields and holds an address only for these signals when
  // the kernel raised them, which a positive si_code shows. A signal sent by kill or raise is
  // reported with address 0.
  head.AppendHex(info != nullptr && info->si_code > 0 &&
                         HasFaultAddress(signal_number)
                     ? reinterpret_cast<uintptr_t>(info->si_addr)
                     : 0);
  head.Append("\npid: ");
  head.AppendNumber(pid, 10);
  head.Append("\nthread_id: ");
  head.AppendNumber(tid, 10);
  head.Append("\ntimestamp: ");
  head.AppendNumber(static_cast<uint64_t>(now.tv_sec), 10);
  head.Append("\n");
  WriteAll(fd, head.data, head.length);
  WriteAll(fd, g_facts, g_facts_length);

  // One slot more than the walk can fill, for the interrupted instruction taken from the saved
  // registers. It comes first; the walk starts inside the handler, so the handler's own frames
  // follow it.
  uint64_t frames[kMaxFrames + 1];
  int count = 0;
  if (context != nullptr) {
    const auto* user = static_cast<const ucontext_t*>(context);
    frames[count++] = static_cast<uint64_t>(user->uc_mcontext.gregs[REG_RIP]);
  }
  Walk walk{frames + count, 0};
  _Unwind_Backtrace(CollectFrame, &walk);
  count += walk.count;
  for (int i = 0; i < count; ++i) {
    Buffer line;
    line.Append("frame: ");
    line.AppendHex(frames[i]);
    line.Append("\n");
    WriteAll(fd, line.data, line.length);
  }
  ::close(fd);
  ::rename(temporary.data, final_path.data);
}

void HandleCrash(int signal_number, siginfo_t* info, void* context) {
  // The exchange lets exactly one thread through to write. Others wait up to 500 * 10 ms = 5 s,
  // since ending the process sooner would cut that report short. A second fault inside the handler
  // also takes the waiting branch.
  if (g_crashing.exchange(true)) {
    // Another thread is writing its report and then ends the process.
    for (int i = 0; i < 500; ++i) {
      timespec pause{0, 10'000'000};
      ::nanosleep(&pause, nullptr);
    }
  } else {
    WriteReport(signal_number, info, context);
  }
  // The default action replaces this handler first, as the raised signal would otherwise come back
  // here. The actions saved in g_previous are not called.
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  ::sigemptyset(&action.sa_mask);
  ::sigaction(signal_number, &action, nullptr);
  // Pending until the handler returns, then fatal with the default action.
  ::raise(signal_number);
}

void InstallAlternateStack() {
  stack_t current{};
  // An alternate stack that the calling thread already has is kept. The setting belongs to a
  // single thread, so this call changes nothing for others.
  if (::sigaltstack(nullptr, &current) == 0 && current.ss_sp != nullptr &&
      (current.ss_flags & SS_DISABLE) == 0) {
    return;
  }
  // Lives as long as the process: a crash can come at any time.
  static char* stack = new char[kAltStackSize];
  stack_t alternate{};
  alternate.ss_sp = stack;
  alternate.ss_size = kAltStackSize;
  ::sigaltstack(&alternate, nullptr);
}

// Returns -1 for anything but a complete number: an empty text, trailing characters, a sign or a
// missing 0x in base 16. So 0x1f gives 31 and 12a in base 10 gives -1. A value of 2^63 or more
// turns negative in the cast and is refused by the caller as well.
int64_t ToNumber(std::string_view text, int base) {
  if (base == 16) {
    if (!text.starts_with("0x")) return -1;
    text.remove_prefix(2);
  }
  uint64_t value = 0;
  const auto [end, error] =
      std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (error != std::errc() || end != text.data() + text.size() ||
      text.empty()) {
    return -1;
  }
  return static_cast<int64_t>(value);
}

}  // namespace

bool InstallCrashHandler(const std::filesystem::path& directory,
                         std::string_view release,
                         std::string_view environment) {
  const std::string facts =
      fmt::format("release: {}\nenvironment: {}\n", release, environment);
  std::lock_guard lock(g_install_mutex);
  // Leaves 64 bytes of the path limit for the slash and the file name: with a PATH_MAX of 4096, a
  // directory may have up to 4031 bytes. On failure an earlier installation stays as it was.
  if (directory.native().size() + 1 > sizeof(g_directory) - 64 ||
      facts.size() > sizeof(g_facts)) {
    spdlog::warn("Crash reports cannot be written into {}", directory.string());
    return false;
  }
  // Loads the unwinder now, not first inside a handler.
  uint64_t warm[kMaxFrames];
  Walk walk{warm, 0};
  _Unwind_Backtrace(CollectFrame, &walk);

  // Handlers already installed read the old texts until these are complete.
  if (g_installed) UninstallCrashHandler();
  std::memcpy(g_directory, directory.c_str(), directory.native().size() + 1);
  std::memcpy(g_facts, facts.data(), facts.size());
  g_facts_length = facts.size();
  // Comes before the handlers, which ask for this stack with SA_ONSTACK: after a stack overflow
  // the normal stack has no room to run them.
  InstallAlternateStack();
  for (size_t i = 0; i < kSignals.size(); ++i) {
    struct sigaction action {};
    action.sa_sigaction = HandleCrash;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    ::sigemptyset(&action.sa_mask);
    ::sigaction(kSignals[i], &action, &g_previous[i]);
  }
  g_installed = true;
  return true;
}

// Takes no lock, because InstallCrashHandler calls it while holding g_install_mutex, which is not
// recursive.
void UninstallCrashHandler() {
  if (!g_installed) return;
  for (size_t i = 0; i < kSignals.size(); ++i) {
    ::sigaction(kSignals[i], &g_previous[i], nullptr);
  }
  g_installed = false;
}

// The name becomes the event's type and part of its title. A signal outside the handled set still
// gets a text, such as signal 15.
std::string SignalName(int signal_number) {
  switch (signal_number) {
    case SIGSEGV:
      return "SIGSEGV";
    case SIGBUS:
      return "SIGBUS";
    case SIGILL:
      return "SIGILL";
    case SIGFPE:
      return "SIGFPE";
    case SIGABRT:
      return "SIGABRT";
  }
  return fmt::format("signal {}", signal_number);
}

// Gives a report only when every line is complete and well formed and a signal is present. Other
// fields may be missing and unknown keys are skipped. When a key is repeated the last value wins,
// except for frame, where each line adds an entry in file order.
std::optional<CrashReport> ParseCrashReport(std::string_view text) {
  if (!text.starts_with(kHeaderLine) || text.size() > kMaxReportBytes) {
    return std::nullopt;
  }
  text.remove_prefix(kHeaderLine.size());
  CrashReport report;
  bool has_signal = false;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    // A report cut short ends without its newline: not finished.
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    // Splits at the first separator, so a release or environment value may itself contain a colon
    // and a space.
    const size_t colon = line.find(": ");
    if (colon == std::string_view::npos) return std::nullopt;
    const std::string_view key = line.substr(0, colon);
    const std::string_view value = line.substr(colon + 2);
    int64_t number = 0;
    if (key == "signal") {
      number = ToNumber(value, 10);
      report.signal_number = static_cast<int>(number);
      // A signal of 0 passes the check for negative numbers below but leaves this false, so the
      // report is refused at the end.
      has_signal = number > 0;
    } else if (key == "fault_address" || key == "frame") {
      number = ToNumber(value, 16);
      if (key == "frame") {
        report.frames.push_back(static_cast<uint64_t>(number));
      } else {
        report.fault_address = static_cast<uint64_t>(number);
      }
    } else if (key == "pid") {
      report.pid = number = ToNumber(value, 10);
    } else if (key == "thread_id") {
      report.thread_id = number = ToNumber(value, 10);
    } else if (key == "timestamp") {
      report.timestamp = number = ToNumber(value, 10);
    } else if (key == "release") {
      report.release = value;
    } else if (key == "environment") {
      report.environment = value;
    }
    // Text fields and unknown keys leave number at 0. A failed conversion may already be stored in
    // report, which is dropped here.
    if (number < 0) return std::nullopt;
  }
  if (!has_signal) return std::nullopt;
  return report;
}

nlohmann::json CrashReportToEvent(const CrashReport& report) {
  const std::string name = SignalName(report.signal_number);
  nlohmann::json event =
      sentry::BuildSentryEvent(fmt::format("Fatal Error: {}", name), {}, {});
  event["level"] = "fatal";
  event["timestamp"] = report.timestamp;
  event["release"] = report.release;
  event["environment"] = report.environment;
  nlohmann::json frames = nlohmann::json::array();
  // The service lists the outermost frame first.
  for (auto it = report.frames.rbegin(); it != report.frames.rend(); ++it) {
    frames.push_back({{"instruction_addr", fmt::format("0x{:x}", *it)}});
  }
  nlohmann::json entry = {
      {"type", name},
      {"value", fmt::format("Fatal Error: {} at address 0x{:x}", name,
                            report.fault_address)},
      {"mechanism",
       {{"type", "signalhandler"},
        {"handled", false},
        {"synthetic", true},
        {"meta",
         {{"signal", {{"number", report.signal_number}, {"name", name}}}}}}},
      {"stacktrace", {{"frames", std::move(frames)}}},
      {"thread_id", std::to_string(report.thread_id)},
  };
  // The array is spelled out because a bare brace list around a single json value can be taken as
  // a copy of that value.
  event["exception"]["values"] = nlohmann::json::array({std::move(entry)});
  event["contexts"]["process"] = {{"pid", report.pid}};
  return event;
}

// Returns the oldest report first. A directory that cannot be opened gives an empty list, since
// its error is taken up by the error code.
std::vector<std::filesystem::path> FindCrashReports(
    const std::filesystem::path& directory) {
  std::vector<std::pair<int64_t, std::filesystem::path>> found;
  std::error_code error;
  for (const auto& entry :
       std::filesystem::directory_iterator(directory, error)) {
    const std::filesystem::path& path = entry.path();
    if (path.extension() != kCrashReportSuffix) continue;
    // lstat looks at the entry itself, so a symbolic link does not count as a regular file. Files
    // of other users are left out too.
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode) ||
        status.st_uid != ::geteuid()) {
      continue;
    }
    found.emplace_back(status.st_mtime, path);
  }
  // Pairs compare by time and then by path. As the times are whole seconds, reports from the same
  // second come in path order: (100, b), (99, c), (100, a) becomes c, a, b.
  std::sort(found.begin(), found.end());
  std::vector<std::filesystem::path> paths;
  for (auto& [time, path] : found) paths.push_back(std::move(path));
  return paths;
}

}  // namespace torvy::cli::error_reporting
