/*
 * Lays out a tree of elements on a grid of character cells and turns the grid into text with ANSI
 * style codes. RenderInto drives three passes that must run in this order: ComputeRequirement
 * collects minimum sizes from the leaves up, SetBox hands out boxes from the root down, and Render
 * writes glyphs and styles into the Screen. Boxes have inclusive corners, so an empty one has its
 * maximum one below its minimum. Decorators wrap an element in a node that changes its size,
 * flexibility or style, and Screen::ToString produces the output.
 */
#include "torvy/cli/tui/element.h"

#include <utf8.h>

#include <algorithm>
#include <string>
#include <utility>

namespace torvy::cli::tui {
namespace {

// Switches off all attributes. StyleSequence only switches them on, so a style change has to start
// with this.
constexpr std::string_view kReset = "\x1b[0m";

// Joins the SGR codes with ";". Color indexes 0 to 7 map to 30-37 and from 8 on to 90 and up, with
// the background 10 higher: bold with foreground index 9 gives "\x1b[1;91m".
std::string StyleSequence(const Style& style) {
  std::string codes;
  auto add = [&codes](int code) {
    if (!codes.empty()) codes += ';';
    codes += std::to_string(code);
  };
  if (style.bold) add(1);
  if (style.underline) add(4);
  if (style.foreground) {
    int index = static_cast<int>(*style.foreground);
    add(index < 8 ? 30 + index : 90 + index - 8);
  }
  if (style.background) {
    int index = static_cast<int>(*style.background);
    add(index < 8 ? 40 + index : 100 + index - 8);
  }
  return "\x1b[" + codes + "m";
}

// The style counts as well: a space with a background color is visible and must survive the
// trimming in ToString.
bool IsBlank(const Pixel& pixel) {
  return pixel.glyph == " " && pixel.style == Style{};
}

// Splits `available` among children of minimum sizes `mins`: spare room
// goes evenly to those that grow, missing room comes evenly from those that
// shrink and then from the last children.
std::vector<int> Distribute(const std::vector<int>& mins,
                            const std::vector<bool>& grow,
                            const std::vector<bool>& shrink, int available) {
  std::vector<int> sizes = mins;
  int sum = 0;
  for (int min : mins) sum += min;
  int extra = available - sum;
  if (extra >= 0) {
    int growers = static_cast<int>(std::count(grow.begin(), grow.end(), true));
    // Without growers the spare room stays unused, and this also avoids dividing by zero below.
    if (growers == 0) return sizes;
    int share = extra / growers;
    int remainder = extra % growers;
    for (size_t i = 0; i < sizes.size(); ++i) {
      if (!grow[i]) continue;
      // The first growers take the remainder, one cell each. Three growers of minimum 1 in 8 cells
      // have 5 to share: 1 each and 2 left over, giving 3, 3, 2.
      sizes[i] += share + (remainder > 0 ? 1 : 0);
      if (remainder > 0) --remainder;
    }
    return sizes;
  }
  int deficit = -extra;
  // Evenly from the shrinkers, one column per round.
  bool progress = true;
  // `progress` ends the loop once all shrinkers are at 0, even if room is still missing.
  while (deficit > 0 && progress) {
    progress = false;
    for (size_t i = 0; i < sizes.size() && deficit > 0; ++i) {
      if (shrink[i] && sizes[i] > 0) {
        --sizes[i];
        --deficit;
        progress = true;
      }
    }
  }
  // Takes the rest from the back, whether or not a child shrinks, and never below 0. For minimums
  // 4, 2, 3 in 3 cells with only the first shrinking, the first drops to 0 and the last gives 2
  // more: 0, 2, 1.
  for (size_t i = sizes.size(); i-- > 0 && deficit > 0;) {
    int take = std::min(deficit, sizes[i]);
    sizes[i] -= take;
    deficit -= take;
  }
  return sizes;
}

// A single line of text, split once into glyphs that own their bytes, so the caller's string
// needn't outlive the node.
class TextNode : public Node {
 public:
  explicit TextNode(std::string_view utf8) {
    auto it = utf8.begin();
    while (it != utf8.end()) {
      auto start = it;
      // Advances `it` past one code point and throws on invalid UTF-8, so a broken string fails
      // here and not while rendering.
      char32_t code_point = utf8::next(it, utf8.end());
      // An ASCII control character is flagged so that Render drops it; having width 0, it would
      // otherwise be joined to the glyph before it like a combining mark.
      glyphs_.push_back({std::string(start, it), CodePointWidth(code_point),
                         code_point < 0x20 || code_point == 0x7f});
    }
  }

  void ComputeRequirement() override {
    requirement_ = {};
    for (const Glyph& glyph : glyphs_) requirement_.min_width += glyph.width;
    requirement_.min_height = 1;
  }

  void SetBox(Box box) override {
    // A text covers only its own columns, so styles stop where it ends.
    box.x_max = std::min(box.x_max, box.x_min + requirement_.min_width - 1);
    // Keeps one row at most; a box of zero height stays empty.
    box.y_max = std::min(box.y_max, box.y_min);
    box_ = box;
  }

  void Render(Screen& screen) override {
    // A text squeezed to zero height must draw nothing, or it would write into the row of a
    // neighbor.
    if (box_.y_max < box_.y_min) return;
    int x = box_.x_min;
    for (const Glyph& glyph : glyphs_) {
      if (glyph.control) continue;
      if (glyph.width == 0) {
        // A combining mark joins the glyph before it.
        if (x > box_.x_min) screen.At(x - 1, box_.y_min).glyph += glyph.text;
        continue;
      }
      // Stops at the first glyph that doesn't fit. A wide glyph is never cut in half: with one
      // column left it is dropped, along with all that follows.
      if (x + glyph.width - 1 > box_.x_max) break;
      screen.At(x, box_.y_min).glyph = glyph.text;
      // The second cell of a wide glyph holds an empty string, so ToString prints the glyph once
      // and later columns still line up.
      if (glyph.width == 2) screen.At(x + 1, box_.y_min).glyph.clear();
      x += glyph.width;
    }
  }

 private:
  struct Glyph {
    std::string text;
    int width;
    bool control;
  };
  std::vector<Glyph> glyphs_;
};

// Stacks its children: heights add up, the widest child sets the width, and each child gets the
// full width of the box.
class VBoxNode : public Node {
 public:
  using Node::Node;

  void ComputeRequirement() override {
    // Starts from zero on each pass, since the heights are added up and a second layout would
    // otherwise double them. The children's grow and shrink flags are not passed up; wrap the box
    // in Flex to make it flexible.
    requirement_ = {};
    for (const Element& child : children_) {
      child->ComputeRequirement();
      const Requirement& r = child->requirement();
      requirement_.min_width = std::max(requirement_.min_width, r.min_width);
      requirement_.min_height += r.min_height;
    }
  }

  // Reads the children's requirements, so ComputeRequirement must have run before. A child given
  // height 0 gets y_max = y - 1, the empty box.
  void SetBox(Box box) override {
    box_ = box;
    std::vector<int> mins;
    std::vector<bool> grow, shrink;
    for (const Element& child : children_) {
      mins.push_back(child->requirement().min_height);
      grow.push_back(child->requirement().grow_y);
      shrink.push_back(child->requirement().shrink_y);
    }
    std::vector<int> heights =
        Distribute(mins, grow, shrink, box.y_max - box.y_min + 1);
    int y = box.y_min;
    for (size_t i = 0; i < children_.size(); ++i) {
      children_[i]->SetBox({box.x_min, box.x_max, y, y + heights[i] - 1});
      y += heights[i];
    }
  }
};

// The same layout as VBoxNode with the axes swapped: widths add up and are distributed, and the
// tallest child sets the height.
class HBoxNode : public Node {
 public:
  using Node::Node;

  void ComputeRequirement() override {
    requirement_ = {};
    for (const Element& child : children_) {
      child->ComputeRequirement();
      const Requirement& r = child->requirement();
      requirement_.min_width += r.min_width;
      requirement_.min_height = std::max(requirement_.min_height, r.min_height);
    }
  }

  void SetBox(Box box) override {
    box_ = box;
    std::vector<int> mins;
    std::vector<bool> grow, shrink;
    for (const Element& child : children_) {
      mins.push_back(child->requirement().min_width);
      grow.push_back(child->requirement().grow_x);
      shrink.push_back(child->requirement().shrink_x);
    }
    std::vector<int> widths =
        Distribute(mins, grow, shrink, box.x_max - box.x_min + 1);
    int x = box.x_min;
    for (size_t i = 0; i < children_.size(); ++i) {
      children_[i]->SetBox({x, x + widths[i] - 1, box.y_min, box.y_max});
      x += widths[i];
    }
  }
};

// Needs no room but takes a share of what is spare, pushing its siblings apart. It draws nothing.
class FillerNode : public Node {
 public:
  void ComputeRequirement() override {
    requirement_ = {0, 0, true, true, true, true};
  }
};

// A node with one child that it lays out over its own box.
class DecoratorNode : public Node {
 public:
  // The child is stored in `children_`, so Node::Render draws it without an override here.
  explicit DecoratorNode(Element child) : Node({std::move(child)}) {}

  void ComputeRequirement() override {
    children_[0]->ComputeRequirement();
    requirement_ = children_[0]->requirement();
  }
  void SetBox(Box box) override {
    box_ = box;
    children_[0]->SetBox(box);
  }
};

// Bounds one axis of its child in two places: the requirement steers what the parent hands out,
// and SetBox caps what the child receives.
class SizeNode : public DecoratorNode {
 public:
  SizeNode(Element child, Direction direction, Constraint constraint, int value)
      : DecoratorNode(std::move(child)),
        direction_(direction),
        constraint_(constraint),
        value_(std::max(value, 0)) {}

  void ComputeRequirement() override {
    // Must come first, as it overwrites `requirement_` with the child's values, which are adjusted
    // below.
    DecoratorNode::ComputeRequirement();
    bool width = direction_ == Direction::kWidth;
    int& min = width ? requirement_.min_width : requirement_.min_height;
    bool& grow = width ? requirement_.grow_x : requirement_.grow_y;
    bool& shrink = width ? requirement_.shrink_x : requirement_.shrink_y;
    switch (constraint_) {
      case Constraint::kEqual:
        min = value_;
        // The parent neither stretches nor shrinks a fixed size, though Distribute may still cut
        // it when room runs out.
        grow = shrink = false;
        break;
      case Constraint::kLessThan:
        // Lowers the minimum but leaves the flags alone, so a flexible child may be offered more
        // than `value_`; SetBox then cuts the box.
        min = std::min(min, value_);
        break;
      case Constraint::kGreaterThan:
        min = std::max(min, value_);
        break;
    }
  }

  void SetBox(Box box) override {
    // A lower bound needs no cap. For the others, a value of 10 in columns 0 to 79 gives x_max =
    // 9, and a value of 0 gives an empty box.
    if (constraint_ != Constraint::kGreaterThan) {
      if (direction_ == Direction::kWidth) {
        box.x_max = std::min(box.x_max, box.x_min + value_ - 1);
      } else {
        box.y_max = std::min(box.y_max, box.y_min + value_ - 1);
      }
    }
    DecoratorNode::SetBox(box);
  }

 private:
  Direction direction_;
  Constraint constraint_;
  int value_;
};

// Keeps the child's minimum size but lets it grow and shrink on both axes. A size cap inside the
// child still holds, because SizeNode applies it again in SetBox.
class FlexNode : public DecoratorNode {
 public:
  using DecoratorNode::DecoratorNode;

  void ComputeRequirement() override {
    DecoratorNode::ComputeRequirement();
    requirement_.grow_x = requirement_.shrink_x = true;
    requirement_.grow_y = requirement_.shrink_y = true;
  }
};

// Applies a style change to every pixel its child covers.
class StyleNode : public DecoratorNode {
 public:
  StyleNode(Element child, std::function<void(Style&)> apply)
      : DecoratorNode(std::move(child)), apply_(std::move(apply)) {}

  void Render(Screen& screen) override {
    // The child draws first, inner styles included, so where two styles set the same field the
    // outer one wins.
    DecoratorNode::Render(screen);
    // Uses the child's box, not its own: a TextNode trims its box to the text, so an underline
    // doesn't run on into the empty columns. The loops also clip to the screen.
    const Box& box = children_[0]->box();
    for (int y = std::max(box.y_min, 0); y <= box.y_max && y < screen.height();
         ++y) {
      for (int x = std::max(box.x_min, 0); x <= box.x_max && x < screen.width();
           ++x) {
        apply_(screen.At(x, y).style);
      }
    }
  }

 private:
  std::function<void(Style&)> apply_;
};

}  // namespace

// Negative sizes become 0. `pixels_` is sized from the clamped members, so both must be declared
// before it.
Screen::Screen(int width, int height)
    : width_(std::max(width, 0)),
      height_(std::max(height, 0)),
      pixels_(static_cast<size_t>(width_) * height_) {}

Pixel& Screen::At(int x, int y) {
  if (x < 0 || y < 0 || x >= width_ || y >= height_) {
    // Out-of-range writes land in a spare pixel, so nodes may draw past the edge. It is reset each
    // time, so nothing written there earlier is read back.
    scratch_ = Pixel{};
    return scratch_;
  }
  return pixels_[static_cast<size_t>(y) * width_ + x];
}

const Pixel& Screen::At(int x, int y) const {
  return const_cast<Screen*>(this)->At(x, y);
}

// Rows are joined by "\n" with none at the end, and trailing blanks are cut. Codes are written
// only where the style changes: a bold "a" before a plain "b" gives "\x1b[0m\x1b[1ma\x1b[0mb".
std::string Screen::ToString() const {
  std::string out;
  for (int y = 0; y < height_; ++y) {
    if (y > 0) out += '\n';
    int end = width_;
    while (end > 0 && IsBlank(At(end - 1, y))) --end;
    Style current;
    for (int x = 0; x < end; ++x) {
      const Pixel& pixel = At(x, y);
      if (pixel.style != current) {
        out += kReset;
        if (pixel.style != Style{}) out += StyleSequence(pixel.style);
        current = pixel.style;
      }
      out += pixel.glyph;
    }
    // Each row ends unstyled, which is what the fresh `current` of the next row assumes.
    if (current != Style{}) out += kReset;
  }
  return out;
}

Node::Node(Elements children) : children_(std::move(children)) {}
Node::~Node() = default;

// Only visits the children; `requirement_` is left as it was, so a node with a size of its own
// must override this.
void Node::ComputeRequirement() {
  for (const Element& child : children_) child->ComputeRequirement();
}

// Does not place the children; a node that has some must override this and give them boxes.
void Node::SetBox(Box box) { box_ = box; }

// Draws in order, so where children overlap the later one covers the earlier.
void Node::Render(Screen& screen) {
  for (const Element& child : children_) child->Render(screen);
}

Element Text(std::string_view utf8) { return std::make_shared<TextNode>(utf8); }
Element VBox(Elements children) {
  return std::make_shared<VBoxNode>(std::move(children));
}
Element HBox(Elements children) {
  return std::make_shared<HBoxNode>(std::move(children));
}
Element Filler() { return std::make_shared<FillerNode>(); }

const std::vector<std::string_view> kSpinnerDots = {"⠋", "⠙", "⠹", "⠸", "⠼",
                                                    "⠴", "⠦", "⠧", "⠇", "⠏"};
const std::vector<std::string_view> kSpinnerLine = {"-", "\\", "|", "/"};

Element Spinner(const std::vector<std::string_view>& charset,
                std::uint64_t frame) {
  // An empty set would make the modulo below divide by zero.
  if (charset.empty()) return Text("");
  // Any frame number works: with the ten dots, frame 12 shows index 2.
  return Text(charset[frame % charset.size()]);
}

Decorator Size(Direction direction, Constraint constraint, int value) {
  return [=](Element child) -> Element {
    return std::make_shared<SizeNode>(std::move(child), direction, constraint,
                                      value);
  };
}

Element Flex(Element element) {
  return std::make_shared<FlexNode>(std::move(element));
}

Decorator Bold() {
  return [](Element child) -> Element {
    return std::make_shared<StyleNode>(std::move(child),
                                       [](Style& s) { s.bold = true; });
  };
}

Decorator Underlined() {
  return [](Element child) -> Element {
    return std::make_shared<StyleNode>(std::move(child),
                                       [](Style& s) { s.underline = true; });
  };
}

Decorator Foreground(Color color) {
  return [color](Element child) -> Element {
    return std::make_shared<StyleNode>(
        std::move(child), [color](Style& s) { s.foreground = color; });
  };
}

Decorator Background(Color color) {
  return [color](Element child) -> Element {
    return std::make_shared<StyleNode>(
        std::move(child), [color](Style& s) { s.background = color; });
  };
}

Element operator|(Element element, const Decorator& decorator) {
  return decorator(std::move(element));
}

// `first` ends up as the inner node and `second` as the outer, so of two Foreground decorators the
// second decides the color.
Decorator operator|(Decorator first, Decorator second) {
  return [first = std::move(first), second = std::move(second)](Element e) {
    return second(first(std::move(e)));
  };
}

// The reference points into the element's node: it lasts as long as the node, and the next pass
// changes its value.
const Requirement& ComputeRequirement(const Element& element) {
  element->ComputeRequirement();
  return element->requirement();
}

// Doesn't clear the screen first; cells that no node draws keep their content.
void RenderInto(Screen& screen, const Element& element) {
  element->ComputeRequirement();
  element->SetBox({0, screen.width() - 1, 0, screen.height() - 1});
  element->Render(screen);
}

// Columns taken in a terminal: 0 for control characters and combining marks, 2 for wide ones,
// otherwise 1. TextNode's layout and DisplayWidth both rest on it, so they agree.
int CodePointWidth(char32_t c) {
  if (c < 0x20 || (c >= 0x7f && c < 0xa0)) return 0;
  // Combining marks and zero-width characters.
  if ((c >= 0x0300 && c <= 0x036f) || (c >= 0x200b && c <= 0x200f) ||
      (c >= 0x20d0 && c <= 0x20ff) || (c >= 0xfe00 && c <= 0xfe0f) ||
      (c >= 0xfe20 && c <= 0xfe2f)) {
    return 0;
  }
  // East Asian wide and full-width ranges, and the emoji blocks.
  if ((c >= 0x1100 && c <= 0x115f) || (c >= 0x2e80 && c <= 0x303e) ||
      (c >= 0x3041 && c <= 0x33ff) || (c >= 0x3400 && c <= 0x4dbf) ||
      (c >= 0x4e00 && c <= 0x9fff) || (c >= 0xa000 && c <= 0xa4cf) ||
      (c >= 0xac00 && c <= 0xd7a3) || (c >= 0xf900 && c <= 0xfaff) ||
      (c >= 0xfe30 && c <= 0xfe4f) || (c >= 0xff00 && c <= 0xff60) ||
      (c >= 0xffe0 && c <= 0xffe6) || (c >= 0x1f300 && c <= 0x1f64f) ||
      (c >= 0x1f900 && c <= 0x1f9ff) || (c >= 0x20000 && c <= 0x3fffd)) {
    return 2;
  }
  return 1;
}

// Counts columns, not bytes or code points: "e" followed by U+0301 is 1, and U+4E2D is 2. Invalid
// UTF-8 throws.
int DisplayWidth(std::string_view utf8) {
  int width = 0;
  auto it = utf8.begin();
  while (it != utf8.end()) width += CodePointWidth(utf8::next(it, utf8.end()));
  return width;
}

}  // namespace torvy::cli::tui
