#include "torvy/base/backtrace.h"

#include <dlfcn.h>
#include <gmock/gmock.h>
#include <google/protobuf/duration.pb.h>
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace torvy::base {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

// The symbol of the innermost frame of `backtrace`, as FormatBacktrace
// prints it.
std::string InnermostSymbol(const Backtrace& backtrace) {
  std::string text = FormatBacktrace(backtrace);
  return text.substr(0, text.find('\n'));
}

[[gnu::noinline]] void ThrowFromOurCode() {
  throw std::runtime_error("from our code");
}

[[gnu::noinline]] void ThrowFromOtherFunction() {
  throw std::logic_error("from another function");
}

// Runs `thrower`, which must throw, and returns the thread's record after it.
Backtrace RecordOf(const std::function<void()>& thrower) {
  try {
    thrower();
  } catch (...) {
    return LastThrowBacktrace();
  }
  ADD_FAILURE() << "nothing was thrown";
  return {};
}

TEST(ThrowHookTest, ThrowInOurCodeRecordsTheThrowingFunctionFirst) {
  Backtrace backtrace = RecordOf(ThrowFromOurCode);
  ASSERT_GT(backtrace.depth, 1u);
  EXPECT_THAT(InnermostSymbol(backtrace), HasSubstr("ThrowFromOurCode"));
  // The hook's own frames are left out.
  EXPECT_THAT(FormatBacktrace(backtrace),
              Not(HasSubstr("CaptureThrowBacktrace")));
  EXPECT_THAT(FormatBacktrace(backtrace), Not(HasSubstr("__cxa_throw")));
  // The caller is there too, so the stack is walked beyond the thrower.
  EXPECT_THAT(FormatBacktrace(backtrace), HasSubstr("RecordOf"));
}

// The file name of the object that holds `address`.
std::string ObjectOf(const void* address) {
  Dl_info info = {};
  if (dladdr(address, &info) == 0 || info.dli_fname == nullptr) {
    return "";
  }
  return info.dli_fname;
}

// Linked from their static archives, yaml-cpp and protobuf throw from inside
// the test executable; libstdc++ stays a shared library either way.
#ifdef TORVY_STATIC_DEPS
constexpr const char* kBacktraceYamlObject = "torvy_base_test";
constexpr const char* kBacktraceProtobufObject = "torvy_base_test";
#else
constexpr const char* kBacktraceYamlObject = "libyaml-cpp";
constexpr const char* kBacktraceProtobufObject = "libprotobuf";
#endif

TEST(ThrowHookTest, ThrowsInsideSharedLibrariesAreRecorded) {
  struct Case {
    const char* name;
    std::function<void()> thrower;
    const char* library;  // part of the file name of the innermost frame
    // Part of the innermost frame's symbol; null where the throw sits in a
    // part of the library that exports no symbol (a cold clone).
    const char* symbol;
  };
  const std::vector<Case> cases = {
      {"stoi of a word", [] { static_cast<void>(std::stoi("word")); },
       "libstdc++", "__throw_invalid_argument"},
      {"vector::at out of range",
       [] {
         std::vector<int> values(3);
         static_cast<void>(values.at(7));
       },
       "libstdc++", nullptr},
      {"yaml-cpp parse error", [] { static_cast<void>(YAML::Load("[a")); },
       kBacktraceYamlObject, nullptr},
      // Protobuf reports misuse of its reflection with a thrown
      // FatalException from inside the library.
      {"protobuf reflection misuse",
       [] {
         google::protobuf::Duration duration;
         const google::protobuf::FieldDescriptor* seconds =
             duration.GetDescriptor()->FindFieldByName("seconds");
         static_cast<void>(
             duration.GetReflection()->GetString(duration, seconds));
       },
       kBacktraceProtobufObject, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A throw of ours first, so a record left unchanged shows.
    RecordOf(ThrowFromOurCode);
    Backtrace backtrace = RecordOf(c.thrower);
    ASSERT_GT(backtrace.depth, 0u);
    EXPECT_THAT(ObjectOf(backtrace.frames[0]), HasSubstr(c.library));
    if (c.symbol != nullptr) {
      EXPECT_THAT(InnermostSymbol(backtrace), HasSubstr(c.symbol));
    }
    EXPECT_THAT(FormatBacktrace(backtrace), Not(HasSubstr("ThrowFromOurCode")));
  }
}

TEST(ThrowHookTest, EachThreadKeepsItsOwnRecord) {
  RecordOf(ThrowFromOurCode);
  Backtrace other_thread;
  Backtrace fresh_thread;
  std::thread([&] { other_thread = RecordOf(ThrowFromOtherFunction); }).join();
  std::thread([&] { fresh_thread = LastThrowBacktrace(); }).join();

  EXPECT_THAT(InnermostSymbol(other_thread),
              HasSubstr("ThrowFromOtherFunction"));
  EXPECT_THAT(InnermostSymbol(LastThrowBacktrace()),
              HasSubstr("ThrowFromOurCode"));
  EXPECT_EQ(fresh_thread.depth, 0u);
  EXPECT_EQ(FormatBacktrace(fresh_thread), "");
}

[[gnu::noinline]] void Recurse(int levels) {
  if (levels == 0) {
    throw std::runtime_error("deep");
  }
  Recurse(levels - 1);
  asm volatile("" ::: "memory");  // no tail call: every level keeps a frame
}

TEST(ThrowHookTest, DeepStackKeepsTheInnermostFramesAndShallowOneReplacesIt) {
  Backtrace deep = RecordOf([] { Recurse(300); });
  ASSERT_EQ(deep.depth, 256u);
  std::string text = FormatBacktrace(deep);
  // 256 lines, all of the recursion: the innermost frames were kept.
  std::vector<std::string> lines;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  ASSERT_EQ(lines.size(), 256u);
  for (const std::string& line : lines) {
    ASSERT_THAT(line, HasSubstr("Recurse")) << "in\n" << text;
  }

  Backtrace shallow = RecordOf(ThrowFromOurCode);
  ASSERT_LT(shallow.depth, 64u);
  for (uint64_t i = shallow.depth; i < Backtrace::kMaxFrames; ++i) {
    ASSERT_EQ(shallow.frames[i], nullptr) << "stale frame " << i;
  }
}

[[gnu::noinline]] Backtrace CaptureHere() {
  Backtrace backtrace = Backtrace::Capture(1);
  asm volatile("" ::: "memory");
  return backtrace;
}

TEST(BacktraceTest, CaptureOfOneStartsWithTheCaller) {
  Backtrace backtrace = CaptureHere();
  ASSERT_GT(backtrace.depth, 1u);
  EXPECT_THAT(InnermostSymbol(backtrace), HasSubstr("CaptureHere"));
  EXPECT_THAT(FormatBacktrace(backtrace), Not(HasSubstr("Capture(")));
}

TEST(BacktraceTest, FormatWritesOneYamlSequenceLinePerFrame) {
  Backtrace backtrace = {};
  EXPECT_EQ(FormatBacktrace(backtrace), "");

  backtrace = CaptureHere();
  ASSERT_GT(backtrace.depth, 2u);
  backtrace.frames[1] = reinterpret_cast<void*>(0x10);  // no symbol there
  backtrace.depth = 2;
  EXPECT_THAT(FormatBacktrace(backtrace),
              MatchesRegex("  - [^\n]*CaptureHere[^\n]*\n  - \\(unknown\\)\n"));

  // The lines nest as a sequence under a key.
  YAML::Node node = YAML::Load("frames:\n" + FormatBacktrace(backtrace));
  ASSERT_TRUE(node["frames"].IsSequence());
  EXPECT_EQ(node["frames"][1].as<std::string>(), "(unknown)");
}

}  // namespace
}  // namespace torvy::base
