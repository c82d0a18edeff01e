// A small terminal rendering layer: element trees laid out on a character
// screen and printed as text with SGR styles. Every table, box and progress
// display of the program goes through it.
//
// It offers:
//   - Element (a tree of Node) and Decorator (Element -> Element), combined
//     with `element | decorator`;
//   - layout: Text, VBox, HBox, Filler, Size (exact, at most or at least a
//     width or height) and Flex (take the remaining space);
//   - styles: 16 foreground and background colours (Foreground,
//     Background), Bold and Underlined;
//   - Spinner, an animated glyph picked by frame number;
//   - Screen, a grid of pixels printed by Screen::ToString;
//   - DisplayWidth, the number of terminal columns of UTF-8 text.
//
// Widths are counted in code points, except that East Asian wide and
// full-width characters take two columns and combining marks none, so that
// columns stay aligned on a real terminal.
//
// Example:
//   Element doc = VBox({Text("title") | Bold(),
//                       HBox({Text("["), Filler(), Text("]")})});
//   Screen screen(40, RequiredHeight(doc));
//   RenderInto(screen, doc);
//   std::cout << screen.ToString();
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace torvy::cli::tui {

// The 16 colours of the basic terminal palette.
enum class Color : std::uint8_t {
  kBlack,
  kRed,
  kGreen,
  kYellow,
  kBlue,
  kMagenta,
  kCyan,
  kGrayLight,
  kGrayDark,
  kRedLight,
  kGreenLight,
  kYellowLight,
  kBlueLight,
  kMagentaLight,
  kCyanLight,
  kWhite,
};

struct Style {
  std::optional<Color> foreground;
  std::optional<Color> background;
  bool bold = false;
  bool underline = false;

  bool operator==(const Style&) const = default;
};

// One column of one screen row.
struct Pixel {
  // The UTF-8 glyph drawn here; empty for the right half of a wide glyph.
  std::string glyph = " ";
  Style style;
};

// A rectangle of pixels, printed row by row.
class Screen {
 public:
  Screen(int width, int height);

  int width() const { return width_; }
  int height() const { return height_; }
  // Out-of-range coordinates yield a scratch pixel, so drawing clips.
  Pixel& At(int x, int y);
  const Pixel& At(int x, int y) const;

  // The rows joined by "\n", with SGR sequences for styles and a reset at
  // the end of each styled row. Trailing unstyled blanks are dropped.
  std::string ToString() const;

 private:
  int width_;
  int height_;
  std::vector<Pixel> pixels_;
  Pixel scratch_;
};

// Inclusive bounds; an empty box has x_max < x_min or y_max < y_min.
struct Box {
  int x_min = 0;
  int x_max = -1;
  int y_min = 0;
  int y_max = -1;
};

struct Requirement {
  int min_width = 0;
  int min_height = 0;
  bool grow_x = false;
  bool shrink_x = false;
  bool grow_y = false;
  bool shrink_y = false;
};

class Node;
using Element = std::shared_ptr<Node>;
using Elements = std::vector<Element>;
using Decorator = std::function<Element(Element)>;

// A layout node. Layout runs in three passes: ComputeRequirement (bottom
// up), SetBox (top down) and Render.
class Node {
 public:
  explicit Node(Elements children = {});
  virtual ~Node();
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  // Computes requirement_, after the children's.
  virtual void ComputeRequirement();
  // Assigns the node its place on the screen.
  virtual void SetBox(Box box);
  // Draws the node; the default draws the children.
  virtual void Render(Screen& screen);

  const Requirement& requirement() const { return requirement_; }
  const Box& box() const { return box_; }

 protected:
  Elements children_;
  Requirement requirement_;
  Box box_;
};

// One line of UTF-8 text. Control characters take no space and are not
// drawn; invalid UTF-8 throws utfcpp's exceptions.
Element Text(std::string_view utf8);
// Children one below the other, each as wide as the box.
Element VBox(Elements children);
// Children side by side, each as high as the box; spare width goes to
// children that grow, missing width comes from those that shrink (else from
// the rightmost).
Element HBox(Elements children);
// Empty space that takes whatever is left in both directions.
Element Filler();

// Glyph sets for Spinner.
extern const std::vector<std::string_view> kSpinnerDots;
extern const std::vector<std::string_view> kSpinnerLine;
// The glyph of `charset` for `frame`, wrapping around.
Element Spinner(const std::vector<std::string_view>& charset,
                std::uint64_t frame);

enum class Direction { kWidth, kHeight };
enum class Constraint { kEqual, kLessThan, kGreaterThan };
// Bounds one dimension of the element; kEqual fixes it.
Decorator Size(Direction direction, Constraint constraint, int value);
// Makes the element grow and shrink in both directions.
Element Flex(Element element);
Decorator Bold();
Decorator Underlined();
Decorator Foreground(Color color);
Decorator Background(Color color);

Element operator|(Element element, const Decorator& decorator);
// Composes: `a | b` applies a first, then b.
Decorator operator|(Decorator first, Decorator second);

// Lays `element` out over the whole screen and draws it.
void RenderInto(Screen& screen, const Element& element);
// The requirement of `element` after computing it.
const Requirement& ComputeRequirement(const Element& element);

// Terminal columns of UTF-8 text (see the file comment). Throws utfcpp's
// exceptions on invalid UTF-8.
int DisplayWidth(std::string_view utf8);
// Columns of one code point: 0, 1 or 2.
int CodePointWidth(char32_t code_point);

}  // namespace torvy::cli::tui
