#include "torvy/base/protobuf/json.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/util/json_util.h>

#include <charconv>
#include <cstdint>
#include <deque>
#include <string_view>
#include <tuple>
#include <vector>

namespace torvy::base {
namespace {

namespace gpb = google::protobuf;

constexpr char kHex[] = "0123456789abcdef";

// Code points protobuf's printer writes as \uXXXX beyond the controls.
bool EscapedCodePoint(uint32_t cp) {
  return cp < 0x20 || (cp >= 0x7f && cp < 0xa0) || cp == 0xad ||
         (cp >= 0x600 && cp <= 0x603) || cp == 0x6dd || cp == 0x70f ||
         cp == 0x17b4 || cp == 0x17b5 || (cp >= 0x200b && cp <= 0x200f) ||
         (cp >= 0x2028 && cp <= 0x202e) || (cp >= 0x2060 && cp <= 0x2064) ||
         (cp >= 0x206a && cp <= 0x206f) || cp == 0xfeff ||
         (cp >= 0xfff9 && cp <= 0xfffb) || (cp >= 0x1d173 && cp <= 0x1d17a) ||
         cp == 0xe0001 || (cp >= 0xe0020 && cp <= 0xe007f);
}

void AppendUnit(std::string& out, uint32_t unit) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4)
    out += kHex[(unit >> shift) & 0xf];
}

// The code point at `text[*i]`, advancing `*i`; false for bytes that are
// not UTF-8 (overlong forms and surrogates included).
bool NextCodePoint(std::string_view text, size_t* i, uint32_t* cp) {
  const auto byte = [&](size_t at) { return static_cast<uint8_t>(text[at]); };
  const uint8_t lead = byte(*i);
  size_t length = 0;
  uint32_t value = 0;
  uint32_t minimum = 0;
  if (lead < 0x80) {
    *cp = lead;
    ++*i;
    return true;
  } else if ((lead & 0xe0) == 0xc0) {
    length = 2, value = lead & 0x1f, minimum = 0x80;
  } else if ((lead & 0xf0) == 0xe0) {
    length = 3, value = lead & 0x0f, minimum = 0x800;
  } else if ((lead & 0xf8) == 0xf0) {
    length = 4, value = lead & 0x07, minimum = 0x10000;
  } else {
    return false;
  }
  if (*i + length > text.size()) return false;
  for (size_t k = 1; k < length; ++k) {
    if ((byte(*i + k) & 0xc0) != 0x80) return false;
    value = (value << 6) | (byte(*i + k) & 0x3f);
  }
  if (value < minimum || value > 0x10ffff ||
      (value >= 0xd800 && value <= 0xdfff)) {
    return false;
  }
  *cp = value;
  *i += length;
  return true;
}

// Printable ASCII that is written as it stands.
bool Verbatim(char c) {
  const auto byte = static_cast<uint8_t>(c);
  return byte >= 0x20 && byte < 0x7f && c != '"' && c != '\\' && c != '<' &&
         c != '>';
}

bool AppendString(std::string& out, std::string_view text) {
  out += '"';
  for (size_t i = 0; i < text.size();) {
    // Runs of such text go in at once: most of a report is paths and
    // messages.
    size_t end = i;
    while (end < text.size() && Verbatim(text[end])) ++end;
    if (end > i) {
      out.append(text.data() + i, end - i);
      i = end;
      continue;
    }
    const size_t start = i;
    uint32_t cp = 0;
    if (!NextCodePoint(text, &i, &cp)) return false;
    switch (cp) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '<':
        out += "\\u003c";
        continue;
      case '>':
        out += "\\u003e";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      default:
        break;
    }
    if (!EscapedCodePoint(cp)) {
      out.append(text.substr(start, i - start));
    } else if (cp < 0x10000) {
      AppendUnit(out, cp);
    } else {
      const uint32_t offset = cp - 0x10000;
      AppendUnit(out, 0xd800 + (offset >> 10));
      AppendUnit(out, 0xdc00 + (offset & 0x3ff));
    }
  }
  out += '"';
  return true;
}

void AppendBase64(std::string& out, std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  out += '"';
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t n = (static_cast<uint8_t>(bytes[i]) << 16) |
                       (static_cast<uint8_t>(bytes[i + 1]) << 8) |
                       static_cast<uint8_t>(bytes[i + 2]);
    out += kAlphabet[n >> 18];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  if (const size_t rest = bytes.size() - i; rest > 0) {
    uint32_t n = static_cast<uint8_t>(bytes[i]) << 16;
    if (rest == 2) n |= static_cast<uint8_t>(bytes[i + 1]) << 8;
    out += kAlphabet[n >> 18];
    out += kAlphabet[(n >> 12) & 63];
    out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  out += '"';
}

class Printer {
 public:
  explicit Printer(std::string& out) : out_(out) {}

  // False for what only protobuf's printer writes as it does.
  bool Message(const gpb::Message& message) {
    const gpb::Descriptor* type = message.GetDescriptor();
    if (type->well_known_type() != gpb::Descriptor::WELLKNOWNTYPE_UNSPECIFIED) {
      return false;
    }
    const gpb::Reflection* reflection = message.GetReflection();
    // A list per nesting level, kept for the next message at that level.
    if (depth_ == fields_.size()) fields_.emplace_back();
    std::vector<const gpb::FieldDescriptor*>& fields = fields_[depth_];
    fields.clear();
    reflection->ListFields(message, &fields);
    ++depth_;
    out_ += '{';
    bool first = true;
    for (const gpb::FieldDescriptor* field : fields) {
      if (field->is_map()) return false;
      if (!first) out_ += ',';
      first = false;
      out_ += '"';
      out_ += field->json_name();
      out_ += "\":";
      if (field->is_repeated()) {
        out_ += '[';
        const int size = reflection->FieldSize(message, field);
        for (int i = 0; i < size; ++i) {
          if (i > 0) out_ += ',';
          if (!Value(message, *reflection, field, i)) return false;
        }
        out_ += ']';
      } else if (!Value(message, *reflection, field, -1)) {
        return false;
      }
    }
    out_ += '}';
    --depth_;
    return true;
  }

 private:
  // The value of `field`, element `index` of a repeated one (-1: singular).
  bool Value(const gpb::Message& message, const gpb::Reflection& reflection,
             const gpb::FieldDescriptor* field, int index) {
    const bool repeated = index >= 0;
    std::string scratch;
    switch (field->cpp_type()) {
      case gpb::FieldDescriptor::CPPTYPE_INT32:
        Number(repeated ? reflection.GetRepeatedInt32(message, field, index)
                        : reflection.GetInt32(message, field));
        return true;
      case gpb::FieldDescriptor::CPPTYPE_UINT32:
        Number(repeated ? reflection.GetRepeatedUInt32(message, field, index)
                        : reflection.GetUInt32(message, field));
        return true;
      case gpb::FieldDescriptor::CPPTYPE_INT64:
        out_ += '"';
        Number(repeated ? reflection.GetRepeatedInt64(message, field, index)
                        : reflection.GetInt64(message, field));
        out_ += '"';
        return true;
      case gpb::FieldDescriptor::CPPTYPE_UINT64:
        out_ += '"';
        Number(repeated ? reflection.GetRepeatedUInt64(message, field, index)
                        : reflection.GetUInt64(message, field));
        out_ += '"';
        return true;
      case gpb::FieldDescriptor::CPPTYPE_BOOL:
        out_ += (repeated ? reflection.GetRepeatedBool(message, field, index)
                          : reflection.GetBool(message, field))
                    ? "true"
                    : "false";
        return true;
      case gpb::FieldDescriptor::CPPTYPE_ENUM: {
        const int number =
            repeated ? reflection.GetRepeatedEnumValue(message, field, index)
                     : reflection.GetEnumValue(message, field);
        if (const gpb::EnumValueDescriptor* value =
                field->enum_type()->FindValueByNumber(number)) {
          out_ += '"';
          out_ += value->name();
          out_ += '"';
        } else {
          Number(number);
        }
        return true;
      }
      case gpb::FieldDescriptor::CPPTYPE_STRING: {
        const std::string& text =
            repeated ? reflection.GetRepeatedStringReference(message, field,
                                                             index, &scratch)
                     : reflection.GetStringReference(message, field, &scratch);
        if (field->type() == gpb::FieldDescriptor::TYPE_BYTES) {
          AppendBase64(out_, text);
          return true;
        }
        return AppendString(out_, text);
      }
      case gpb::FieldDescriptor::CPPTYPE_MESSAGE:
        return Message(
            repeated ? reflection.GetRepeatedMessage(message, field, index)
                     : reflection.GetMessage(message, field));
      case gpb::FieldDescriptor::CPPTYPE_FLOAT:
      case gpb::FieldDescriptor::CPPTYPE_DOUBLE:
        return false;
    }
    return false;
  }

  template <typename T>
  void Number(T value) {
    char text[24];
    const auto result = std::to_chars(text, text + sizeof text, value);
    out_.append(text, result.ptr);
  }

  std::string& out_;
  // A deque: deeper levels are added while a shallower list is walked.
  std::deque<std::vector<const gpb::FieldDescriptor*>> fields_;
  size_t depth_ = 0;
};

}  // namespace

std::string MessageToJson(const google::protobuf::Message& message) {
  std::string json;
  if (Printer(json).Message(message)) return json;
  json.clear();
  // The printer's status is not looked at: the text is what it produced.
  std::ignore = google::protobuf::util::MessageToJsonString(message, &json);
  return json;
}

}  // namespace torvy::base
