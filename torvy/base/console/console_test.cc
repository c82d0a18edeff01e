/*
 * Pins the exact bytes the console functions put on a stream, escape sequences included. Capture
 * runs a printing callback against a memory stream and returns what arrived, and several tests
 * compare tables of cases through it. Colour values other than 0 and 1 separate the marked lines,
 * which style every non-zero value, from the styled text, which is styled for 1 alone. The last
 * test uses a device that refuses data to see the error come through.
 */
#include "torvy/base/console/console.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <system_error>

namespace torvy::base {
namespace {

using ::testing::HasSubstr;

// Runs `print` against an in-memory stream and returns the bytes written.
std::string Capture(const std::function<void(std::FILE*)>& print) {
  char* data = nullptr;
  size_t size = 0;
  // The stream allocates and grows its own buffer, and reports it through data and size when it is
  // flushed or closed.
  std::FILE* stream = open_memstream(&data, &size);
  EXPECT_NE(stream, nullptr);
  print(stream);
  // The close must come before data and size are read. The buffer outlives the stream and has to
  // be freed separately.
  std::fclose(stream);
  // When the callback writes nothing, size is 0 and the result is an empty string.
  std::string out(data, size);
  std::free(data);
  return out;
}

struct MarkedCase {
  const char* name;
  int color;
  // Takes the colour as an argument, so one lambda serves the plain and the styled rows.
  std::function<void(std::FILE*, int)> print;
  std::string expected;
};

TEST(ConsoleTest, MarkedLinesHaveExactBytes) {
  const auto success = [](std::FILE* f, int color) {
    PrintSuccess(f, color, "Done {}", "x");
  };
  const auto error = [](std::FILE* f, int color) {
    PrintError(f, color, "Failed {} of {}", 2, "3");
  };
  const auto warning = [](std::FILE* f, int color) {
    PrintWarning(f, color, "GH_TOKEN is not set");
  };
  // The rows for 7 and -1 fix the rule that 0 alone means plain. Bold and red arrive as two
  // sequences because fmt writes the emphasis before the colour, while a single reset ends both.
  const MarkedCase cases[] = {
      {"success plain", 0, success, "✔ Done x\n"},
      {"success styled", 1, success, "\x1b[92m✔ Done x\x1b[0m\n"},
      {"success any non-zero is styled", 7, success,
       "\x1b[92m✔ Done x\x1b[0m\n"},
      {"error plain", 0, error, "✖ Failed 2 of 3\n"},
      {"error styled", 1, error, "\x1b[1m\x1b[31m✖ Failed 2 of 3\x1b[0m\n"},
      {"error negative is styled", -1, error,
       "\x1b[1m\x1b[31m✖ Failed 2 of 3\x1b[0m\n"},
      {"warning plain", 0, warning, "! GH_TOKEN is not set\n"},
      {"warning styled", 1, warning, "\x1b[93m! GH_TOKEN is not set\x1b[0m\n"},
  };
  for (const MarkedCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Capture([&](std::FILE* f) { c.print(f, c.color); }), c.expected);
  }
}

// A message passes through fmt twice, first with the caller's format and then inside the marked
// line. The second pass must take it as an argument; read as a format, the "{}" in it would be a
// replacement field and would not survive.
TEST(ConsoleTest, MessageIsNeverFormattedTwice) {
  struct Case {
    const char* name;
    int color;
    std::string message;
    std::string expected;
  };
  const Case cases[] = {
      {"braces plain", 0, "use {} and %s", "✔ use {} and %s\n"},
      {"braces styled", 1, "use {} and %s", "\x1b[92m✔ use {} and %s\x1b[0m\n"},
      {"empty plain", 0, "", "✔ \n"},
      {"empty styled", 1, "", "\x1b[92m✔ \x1b[0m\n"},
      // The style covers every line; the reset comes just before the last
      // newline.
      {"multi-line styled", 1, "one\ntwo", "\x1b[92m✔ one\ntwo\x1b[0m\n"},
      // Escape bytes in the message pass through even with colour off.
      {"escapes kept plain", 0, "\x1b[4mu", "✔ \x1b[4mu\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Capture([&](std::FILE* f) {
                PrintSuccess(f, c.color, "{}", c.message);
              }),
              c.expected);
  }
}

TEST(ConsoleTest, PlainOutputHasNoEscapeByte) {
  const std::string out = Capture([](std::FILE* f) {
    PrintSuccess(f, 0, "a {}", 1);
    PrintError(f, 0, "b");
    PrintWarning(f, 0, "c");
    PrintMessage(f, "d {}", "e");
    // The style must be dropped for colour 0 even though one is passed. This call adds no newline,
    // unlike the four before it, so the expected text ends in a bare "f".
    PrintStyled(0, f, kErrorStyle, "f");
  });
  EXPECT_EQ(out, "✔ a 1\n✖ b\n! c\nd e\nf");
}

TEST(ConsoleTest, FormatErrorReturnsWhatPrintErrorWrites) {
  for (int color : {0, 1}) {
    SCOPED_TRACE(color);
    const std::string formatted = FormatError(color, "Invalid argument for {}",
                                              std::string("--color: x"));
    EXPECT_EQ(Capture([&](std::FILE* f) {
                PrintError(f, color, "Invalid argument for {}",
                           std::string("--color: x"));
              }),
              formatted);
    // Keeps the test from passing on two equally wrong results. The escapes surround the marked
    // message without splitting it, so the same substring is found in both modes.
    EXPECT_THAT(formatted, HasSubstr("✖ Invalid argument for --color: x"));
  }
}

TEST(ConsoleTest, PrintMessageAddsNewlineAndNoStyle) {
  EXPECT_EQ(Capture([](std::FILE* f) { PrintMessage(f, "{} {}", "a", 2); }),
            "a 2\n");
  // The braces are an argument here, and the finished line is then written as an argument too, so
  // they come out unchanged.
  EXPECT_EQ(Capture([](std::FILE* f) { PrintMessage(f, "{}", "{}"); }), "{}\n");
}

TEST(ConsoleTest, PrintStyledFollowsColourMode) {
  // Underline is named before bold, yet bold is written first: the order of the escapes does not
  // follow the order in this expression.
  const fmt::text_style style = fmt::emphasis::underline | fmt::emphasis::bold |
                                fmt::fg(fmt::rgb(200, 100, 250)) |
                                fmt::bg(fmt::terminal_color::blue);
  struct Case {
    const char* name;
    int color;
    fmt::text_style style;
    std::string expected;
  };
  const Case cases[] = {
      {"plain", 0, style, "hi x"},
      // Emphases in fixed order, then foreground, then background.
      {"styled", 1, style,
       "\x1b[1m\x1b[4m\x1b[38;2;200;100;250m\x1b[44mhi x\x1b[0m"},
      {"empty style writes no escape", 1, fmt::text_style(), "hi x"},
      {"other mode writes nothing", 2, style, ""},
      {"negative mode writes nothing", -1, style, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Capture([&](std::FILE* f) {
                PrintStyled(c.color, f, c.style, "hi {}", "x");
              }),
              c.expected);
  }
}

// Each piece carries its own style and reset, so the second does not inherit the green of the
// first. They are also two separate writes, so output from another thread could land between them.
TEST(ConsoleTest, PrintStyledPiecesMakeOneLine) {
  const fmt::text_style green =
      fmt::emphasis::bold | fmt::fg(fmt::terminal_color::green);
  const std::string out = Capture([&](std::FILE* f) {
    PrintStyled(1, f, green, "✔ ");
    PrintStyled(1, f, fmt::text_style(fmt::emphasis::bold), "{}\n", "Done");
  });
  // The second piece ends with its newline, so its reset follows it.
  EXPECT_EQ(out, "\x1b[1m\x1b[32m✔ \x1b[0m\x1b[1mDone\n\x1b[0m");
}

// For 2 and -1 the text comes back plain, whereas PrintStyled writes nothing. The loop at the end
// therefore compares the two functions for 0 and 1 only.
TEST(ConsoleTest, FormatStyledStylesOnlyInModeOne) {
  const fmt::text_style style =
      fmt::emphasis::bold | fmt::fg(fmt::terminal_color::bright_black);
  struct Case {
    const char* name;
    int color;
    std::string expected;
  };
  const Case cases[] = {
      {"plain", 0, "2 {x} found:\n"},
      // The style wraps the whole text, line feed included; braces in an
      // argument are never read as a format.
      {"styled", 1, "\x1b[1m\x1b[90m2 {x} found:\n\x1b[0m"},
      {"other mode is plain", 2, "2 {x} found:\n"},
      {"negative mode is plain", -1, "2 {x} found:\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FormatStyled(c.color, style, "{} {} found:\n", uint64_t{2},
                           std::string("{x}")),
              c.expected);
  }
  // What PrintStyled writes for the modes it prints in.
  for (int color : {0, 1}) {
    SCOPED_TRACE(color);
    EXPECT_EQ(FormatStyled(color, style, "v{}", 1), Capture([&](std::FILE* f) {
                PrintStyled(color, f, style, "v{}", 1);
              }));
  }
}

TEST(ConsoleTest, RefusedWriteThrowsSystemError) {
  // On Linux, writes to this device fail as if the disk were full.
  std::FILE* full = std::fopen("/dev/full", "w");
  ASSERT_NE(full, nullptr);
  // With buffering on, the short text would wait in the stdio buffer and the failure would surface
  // only at the close, too late for the expected exception.
  std::setvbuf(full, nullptr, _IONBF, 0);
  EXPECT_THROW(PrintSuccess(full, 1, "x"), std::system_error);
  try {
    PrintMessage(full, "y");
    // Reached only when PrintMessage returns normally. The try block is used because the text of
    // the exception is checked as well.
    ADD_FAILURE() << "no exception";
  } catch (const std::system_error& e) {
    EXPECT_THAT(e.what(), HasSubstr("cannot write to file"));
  }
  std::fclose(full);
}

}  // namespace
}  // namespace torvy::base
