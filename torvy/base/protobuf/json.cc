/*
 * Writes a message as JSON by serialising it and walking the bytes beside the descriptors,
 * appending to one output string as it goes. A step that meets something it does not write returns
 * false, and that false is passed up through the nested calls to MessageToJson. There the partial
 * text is dropped and protobuf's printer writes the whole message instead. Giving up is therefore
 * only slower, while returning true promises the same text as protobuf's. Field tables live in the
 * Printer, which is made anew for each call, so nothing is shared between calls.
 */
#include "torvy/base/protobuf/json.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/util/json_util.h>
#include <google/protobuf/wire_format_lite.h>

#include <charconv>
#include <cstdint>
#include <deque>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace torvy::base {
namespace {

namespace gpb = google::protobuf;

constexpr char kHex[] = "0123456789abcdef";

// Code points protobuf's printer writes as \uXXXX beyond the controls.
bool EscapedCodePoint(uint32_t cp) {
  // The quote, the backslash, < and > are not listed, because AppendString deals with them before
  // it asks here. U+007F is listed and U+00A0 is not, so the second range ends just before the
  // latter.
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
  // Where char is signed, a byte such as 0xc3 is negative, and the comparisons and shifts below
  // would go wrong without the cast.
  const auto byte = [&](size_t at) { return static_cast<uint8_t>(text[at]); };
  // The caller guarantees that `*i` is inside the text. On false neither `*i` nor `*cp` has been
  // changed.
  const uint8_t lead = byte(*i);
  size_t length = 0;
  uint32_t value = 0;
  uint32_t minimum = 0;
  if (lead < 0x80) {
    *cp = lead;
    ++*i;
    return true;
  } else if ((lead & 0xe0) == 0xc0) {
    // `minimum` is the smallest value that needs this many bytes; it is what exposes overlong
    // forms. The bytes c0 af decode to 0x2f, which is below 0x80 and is refused.
    length = 2, value = lead & 0x1f, minimum = 0x80;
  } else if ((lead & 0xf0) == 0xe0) {
    length = 3, value = lead & 0x0f, minimum = 0x800;
  } else if ((lead & 0xf8) == 0xf0) {
    length = 4, value = lead & 0x07, minimum = 0x10000;
  } else {
    // A continuation byte (0x80 to 0xbf) or 0xf8 and above cannot begin a sequence.
    return false;
  }
  // The text ends in the middle of a sequence; checked before the loop reads the bytes.
  if (*i + length > text.size()) return false;
  for (size_t k = 1; k < length; ++k) {
    if ((byte(*i + k) & 0xc0) != 0x80) return false;
    // Each continuation byte adds six bits: e2 80 a8 starts with 2, then gives 0x80, then 0x2028.
    value = (value << 6) | (byte(*i + k) & 0x3f);
  }
  // Four bytes can hold more than Unicode has: f4 90 80 80 gives 0x110000, hence the upper limit.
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
  // Bytes from 0x80 up are turned away here, so multi-byte sequences are decoded and checked one
  // by one.
  const auto byte = static_cast<uint8_t>(c);
  return byte >= 0x20 && byte < 0x7f && c != '"' && c != '\\' && c != '<' &&
         c != '>';
}

// On false the opening quote and the text so far stay in `out`, so the caller has to throw the
// output away.
bool AppendString(std::string& out, std::string_view text) {
  out += '"';
  // There is no increment: a turn either takes a run of at least one byte or lets NextCodePoint
  // move `i`, so the loop always ends.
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
      // Copies the input's own bytes from `start`, since NextCodePoint has already moved `i` past
      // them.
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

// Standard alphabet with padding, in quotes; empty input gives just the two quotes.
void AppendBase64(std::string& out, std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  out += '"';
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes make 24 bits, cut into four groups of six: "abc" is 0x616263, the groups are 24,
    // 22, 9 and 35, and the text is YWJj.
    const uint32_t n = (static_cast<uint8_t>(bytes[i]) << 16) |
                       (static_cast<uint8_t>(bytes[i + 1]) << 8) |
                       static_cast<uint8_t>(bytes[i + 2]);
    out += kAlphabet[n >> 18];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  // One byte left gives two characters and two '=', two bytes give three and one. A left-over "d"
  // is 0x640000, groups 25 and 0, so ZA==.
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

// Reads the message's wire form, which the generated code writes field by
// field in number order, each repeated field's elements together: walked
// with the descriptors, it gives the fields protobuf's printer lists, in its
// order, at a fraction of the cost of a reflection call per value.
class Printer {
 public:
  // Keeps a reference, so the string has to outlive the printer.
  explicit Printer(std::string& out) : out_(out) {}

  // False for what only protobuf's printer writes as it does, and for a
  // wire form not in the order above (unknown fields of known numbers).
  bool Message(const gpb::Descriptor* type, std::string_view wire) {
    // Well-known types have JSON forms of their own, a Timestamp being a string for one.
    // Extensions are not among a type's own fields, so the walk would take them for unknown ones
    // and lose them.
    if (type->well_known_type() != gpb::Descriptor::WELLKNOWNTYPE_UNSPECIFIED ||
        type->extension_range_count() > 0) {
      return false;
    }
    // Held across the nested Message calls below, which may add tables for other types.
    const std::vector<Field>& fields = FieldsOf(type);
    out_ += '{';
    const Field* open = nullptr;  // a repeated field's list
    // The number of the last field written. Field numbers start at 1, so 0 also means that nothing
    // has been written yet.
    int last = 0;
    size_t at = 0;
    while (at < wire.size()) {
      uint64_t tag = 0;
      if (!Varint(wire, &at, &tag)) return false;
      // A tag is the number shifted by three with the wire type below it: 26 is field 3 of wire
      // type 2.
      const uint64_t number = tag >> 3;
      const int wire_type = static_cast<int>(tag & 7);
      const Field* field = number < fields.size() && fields[number].descriptor
                               ? &fields[number]
                               : nullptr;
      // A gap inside the table is known to be unused, so only numbers past its end are worth a
      // lookup. The upper limit keeps the cast to int in range.
      if (field == nullptr && number >= fields.size() &&
          number <= static_cast<uint64_t>(gpb::FieldDescriptor::kMaxNumber)) {
        // Beyond the table: rare, and described on the spot.
        if (const gpb::FieldDescriptor* found =
                type->FindFieldByNumber(static_cast<int>(number))) {
          // Stored in the printer and not in a local, because `open` may go on pointing at it in
          // later turns.
          large_.emplace_back(found);
          field = &large_.back();
        }
      }
      if (field == nullptr) {
        // Unknown: protobuf's printer leaves it out too.
        if (number == 0 || !Skip(wire, &at, wire_type)) return false;
        continue;
      }
      // On the wire a map is a repeated message of entries and would come out here as a list
      // instead of an object.
      if (field->map) return false;
      // The next element, or the next packed chunk, of the list being written.
      if (field == open) {
        out_ += ',';
      } else {
        // A number that does not rise is a singular field seen twice or a list resumed after
        // another field. Writing it would repeat a key.
        if (static_cast<int>(number) <= last) return false;
        if (open != nullptr) out_ += ']';
        // The key with the comma before it; none before the first.
        const std::string_view key = field->key;
        out_.append(last != 0 ? key : key.substr(1));
        last = static_cast<int>(number);
        open = nullptr;
        if (field->repeated) {
          out_ += '[';
          open = field;
        }
      }
      // Strings, bytes and messages also use wire type 2, but their packed_wire_type is -1, so
      // they are read as single values below. An empty chunk is refused because the key and the
      // bracket are already written, while an empty list should not appear at all.
      if (field->repeated && wire_type == 2 && field->packed_wire_type >= 0) {
        std::string_view packed;
        if (!Delimited(wire, &at, &packed) || packed.empty()) return false;
        for (size_t i = 0; i < packed.size();) {
          if (i > 0) out_ += ',';
          if (!Value(*field, field->packed_wire_type, packed, &i)) {
            return false;
          }
        }
      } else if (!Value(*field, wire_type, wire, &at)) {
        return false;
      }
    }
    // A list is closed by the next field's key, so one that comes last is still open here.
    if (open != nullptr) out_ += ']';
    out_ += '}';
    return true;
  }

 private:
  // What the walk needs of a field, read from its descriptor once.
  struct Field {
    Field() = default;
    explicit Field(const gpb::FieldDescriptor* field)
        : descriptor(field),
          type(field->type()),
          repeated(field->is_repeated()),
          map(field->is_map()),
          key(",\"" + field->json_name() + "\":") {
      // Which wire form arrives is up to the data; this only records how to read the elements if
      // the list is packed.
      if (repeated && field->is_packable()) {
        switch (type) {
          case gpb::FieldDescriptor::TYPE_FIXED32:
          case gpb::FieldDescriptor::TYPE_SFIXED32:
          case gpb::FieldDescriptor::TYPE_FLOAT:
            packed_wire_type = 5;
            break;
          case gpb::FieldDescriptor::TYPE_FIXED64:
          case gpb::FieldDescriptor::TYPE_SFIXED64:
          case gpb::FieldDescriptor::TYPE_DOUBLE:
            packed_wire_type = 1;
            break;
          default:
            packed_wire_type = 0;
        }
      }
    }
    // Null marks a number in the table that no field uses.
    const gpb::FieldDescriptor* descriptor = nullptr;
    gpb::FieldDescriptor::Type type{};
    bool repeated = false;
    bool map = false;
    // The wire type of a packed list's elements; -1: not packable.
    int packed_wire_type = -1;
    std::string key;  // ,"jsonName":
  };

  // Seven bits per byte, lowest first, with the top bit set on all but the last: ac 02 is 44 + 2 *
  // 128 = 300. False if the bytes run out or a tenth byte still asks for more; `*at` has moved by
  // then, so the walk cannot resume.
  static bool Varint(std::string_view wire, size_t* at, uint64_t* value) {
    uint64_t result = 0;
    for (int shift = 0; shift < 64 && *at < wire.size(); shift += 7) {
      const auto byte = static_cast<uint8_t>(wire[(*at)++]);
      result |= static_cast<uint64_t>(byte & 0x7f) << shift;
      if (byte < 0x80) {
        *value = result;
        return true;
      }
    }
    return false;
  }

  static bool Fixed(std::string_view wire, size_t* at, int bytes,
                    uint64_t* value) {
    // `*at` never exceeds the size, so the subtraction cannot wrap.
    if (wire.size() - *at < static_cast<size_t>(bytes)) return false;
    uint64_t result = 0;
    // The wire is little-endian, so the last byte is taken first: 01 02 03 04 gives 0x04030201.
    for (int i = bytes - 1; i >= 0; --i) {
      result = (result << 8) | static_cast<uint8_t>(wire[*at + i]);
    }
    *at += bytes;
    *value = result;
    return true;
  }

  static bool Delimited(std::string_view wire, size_t* at,
                        std::string_view* value) {
    uint64_t length = 0;
    // Compared with what remains, since `*at + length` could wrap for a huge length. Varint has to
    // run first, as it moves `*at` past the length.
    if (!Varint(wire, at, &length) || wire.size() - *at < length) return false;
    *value = wire.substr(*at, length);
    *at += length;
    return true;
  }

  static bool Skip(std::string_view wire, size_t* at, int wire_type) {
    uint64_t ignored = 0;
    std::string_view bytes;
    switch (wire_type) {
      case 0:
        return Varint(wire, at, &ignored);
      case 1:
        return Fixed(wire, at, 8, &ignored);
      case 2:
        return Delimited(wire, at, &bytes);
      case 5:
        return Fixed(wire, at, 4, &ignored);
      default:
        return false;  // groups
    }
  }

  // One value of `field` at `wire[*at]`, of `wire_type`.
  bool Value(const Field& field, int wire_type, std::string_view wire,
             size_t* at) {
    uint64_t raw = 0;
    std::string_view bytes;
    // The first switch checks the wire type against the declared one and reads the value, the
    // second writes it. A known field with a foreign wire type is an unknown field to protobuf, so
    // the walk gives up on it.
    switch (field.type) {
      case gpb::FieldDescriptor::TYPE_INT32:
      case gpb::FieldDescriptor::TYPE_INT64:
      case gpb::FieldDescriptor::TYPE_UINT32:
      case gpb::FieldDescriptor::TYPE_UINT64:
      case gpb::FieldDescriptor::TYPE_SINT32:
      case gpb::FieldDescriptor::TYPE_SINT64:
      case gpb::FieldDescriptor::TYPE_BOOL:
      case gpb::FieldDescriptor::TYPE_ENUM:
        if (wire_type != 0 || !Varint(wire, at, &raw)) return false;
        break;
      case gpb::FieldDescriptor::TYPE_FIXED32:
      case gpb::FieldDescriptor::TYPE_SFIXED32:
        if (wire_type != 5 || !Fixed(wire, at, 4, &raw)) return false;
        break;
      case gpb::FieldDescriptor::TYPE_FIXED64:
      case gpb::FieldDescriptor::TYPE_SFIXED64:
        if (wire_type != 1 || !Fixed(wire, at, 8, &raw)) return false;
        break;
      case gpb::FieldDescriptor::TYPE_STRING:
      case gpb::FieldDescriptor::TYPE_BYTES:
      case gpb::FieldDescriptor::TYPE_MESSAGE:
        if (wire_type != 2 || !Delimited(wire, at, &bytes)) return false;
        break;
      default:  // floating point, groups
        return false;
    }
    switch (field.type) {
      case gpb::FieldDescriptor::TYPE_INT32:
        // A negative int32 travels as a 64-bit varint; the cast keeps the low 32 bits, so
        // 0xfffffffffffffff9 is -7 again.
        Number(static_cast<int32_t>(raw));
        return true;
      case gpb::FieldDescriptor::TYPE_SFIXED32:
        Number(static_cast<int32_t>(static_cast<uint32_t>(raw)));
        return true;
      case gpb::FieldDescriptor::TYPE_UINT32:
        Number(static_cast<uint32_t>(raw));
        return true;
      case gpb::FieldDescriptor::TYPE_FIXED32:
        Number(static_cast<uint32_t>(raw));
        return true;
      case gpb::FieldDescriptor::TYPE_SINT32:
        // ZigZag alternates the signs to keep small negatives short: 3 on the wire is -2.
        Number(gpb::internal::WireFormatLite::ZigZagDecode32(
            static_cast<uint32_t>(raw)));
        return true;
      case gpb::FieldDescriptor::TYPE_INT64:
      case gpb::FieldDescriptor::TYPE_SFIXED64:
        // Protobuf's JSON puts 64-bit integers in quotes, as many readers hold numbers as doubles
        // and lose digits above 2^53.
        Quoted(static_cast<int64_t>(raw));
        return true;
      case gpb::FieldDescriptor::TYPE_UINT64:
      case gpb::FieldDescriptor::TYPE_FIXED64:
        Quoted(raw);
        return true;
      case gpb::FieldDescriptor::TYPE_SINT64:
        Quoted(gpb::internal::WireFormatLite::ZigZagDecode64(raw));
        return true;
      case gpb::FieldDescriptor::TYPE_BOOL:
        out_ += raw != 0 ? "true" : "false";
        return true;
      case gpb::FieldDescriptor::TYPE_ENUM: {
        const auto number = static_cast<int32_t>(raw);
        const gpb::EnumValueDescriptor* value =
            field.descriptor->enum_type()->FindValueByNumber(number);
        if (value != nullptr) {
          // Enum value names are identifiers, so nothing in them needs escaping.
          out_ += '"';
          out_ += value->name();
          out_ += '"';
          return true;
        }
        // A closed enum keeps a number it does not name among the unknown
        // fields, which the printer leaves out.
        if (field.descriptor->enum_type()->file()->syntax() ==
            gpb::FileDescriptor::SYNTAX_PROTO2) {
          return false;
        }
        Number(number);
        return true;
      }
      case gpb::FieldDescriptor::TYPE_STRING:
        return AppendString(out_, bytes);
      case gpb::FieldDescriptor::TYPE_BYTES:
        AppendBase64(out_, bytes);
        return true;
      case gpb::FieldDescriptor::TYPE_MESSAGE:
        // The nested message goes into the same output and uses the same tables; its false ends
        // the outer walk too.
        return Message(field.descriptor->message_type(), bytes);
      default:
        return false;
    }
  }

  // The fields of `type` by number, up to a bound; larger numbers are
  // looked up.
  const std::vector<Field>& FieldsOf(const gpb::Descriptor* type) {
    // A plain search by descriptor address, over just the types met in this one message.
    for (auto& [known, fields] : types_) {
      if (known == type) return fields;
    }
    constexpr int kTableBound = 1024;
    std::vector<Field> fields;
    for (int i = 0; i < type->field_count(); ++i) {
      const gpb::FieldDescriptor* field = type->field(i);
      // Keeps one large number from stretching the table. Fields 1, 3 and 2000 make four slots, 0
      // and 2 of them empty, and 2000 is left to the lookup in Message.
      if (field->number() >= kTableBound) continue;
      if (fields.size() <= static_cast<size_t>(field->number())) {
        fields.resize(field->number() + 1);
      }
      fields[field->number()] = Field(field);
    }
    return types_.emplace_back(type, std::move(fields)).second;
  }

  template <typename T>
  void Number(T value) {
    // The longest 64-bit values take 20 characters, sign included. to_chars writes no terminating
    // zero, so the end comes from `result.ptr`.
    char text[24];
    const auto result = std::to_chars(text, text + sizeof text, value);
    out_.append(text, result.ptr);
  }

  template <typename T>
  void Quoted(T value) {
    out_ += '"';
    Number(value);
    out_ += '"';
  }

  std::string& out_;
  // A deque: a reference to an entry outlives the addition of others.
  std::deque<std::pair<const gpb::Descriptor*, std::vector<Field>>> types_;
  // A deque for the same reason: `open` may point at an entry while others are added.
  std::deque<Field> large_;
};

}  // namespace

std::string MessageToJson(const google::protobuf::Message& message) {
  std::string wire;
  // The partial form does not insist on required fields being set.
  message.SerializePartialToString(&wire);
  std::string json;
  // The text is a little longer than the wire form.
  json.reserve(wire.size() + wire.size() / 2);
  if (Printer(json).Message(message.GetDescriptor(), wire)) return json;
  // Removes what the walk wrote before it gave up.
  json.clear();
  // The printer's status is not looked at: the text is what it produced.
  std::ignore = google::protobuf::util::MessageToJsonString(message, &json);
  return json;
}

}  // namespace torvy::base
