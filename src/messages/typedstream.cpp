// A minimal typedstream walk: enough of the format (header, shared strings, class chains, objects
// and typed value groups) to reach the first NSString object without ever reading message text as
// structure. Anything it does not know ends the walk, and the byte search answers instead.

#include "messages/typedstream.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "util/text.hpp"

namespace vlm::messages {

namespace {

constexpr std::uint8_t tag_integer_2 = 0x81;
constexpr std::uint8_t tag_integer_4 = 0x82;
constexpr std::uint8_t tag_floating_point = 0x83;
constexpr std::uint8_t tag_new = 0x84;
constexpr std::uint8_t tag_nil = 0x85;
constexpr std::uint8_t tag_end_of_object = 0x86;
// Head bytes from 0x80 to 0x91 are tags; a head outside that range is itself a small signed
// integer.
constexpr std::uint8_t first_tag = 0x80;
constexpr std::uint8_t last_tag = 0x91;
constexpr std::int64_t first_reference = -110;  // 0x92 read as a signed byte

constexpr std::string_view string_class = "NSString";
// typed_group, value and object call one another, so this bounds the stack that a deeply nested or
// damaged blob can use.
constexpr int deepest_nesting = 64;
// The first string object follows a handful of shared strings; an archive with more before it is
// left to the byte search, so the walk never allocates.
constexpr std::size_t most_shared_strings = 64;

std::string decode(std::span<const std::uint8_t> bytes) {
  return util::utf8_lossy(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// A forward-only reader for one call of first_string. It copies no bytes: the shared strings and
// the result are views into the blob, which must outlive them. Each reading method moves pos_ past
// what it read; after a failure the position means nothing and the walk is given up.
class Walk {
 public:
  explicit Walk(std::span<const std::uint8_t> blob) : blob_(blob) {}

  // The bytes of the first NSString object, or none when the walk cannot follow the archive.
  std::optional<std::span<const std::uint8_t>> first_string() {
    if (!header()) return std::nullopt;
    // Reads top-level groups until a string turns up. Running out of bytes between groups is no
    // failure, but leaves found_ empty, which the caller treats alike.
    while (!found_ && pos_ < blob_.size()) {
      if (!typed_group(0)) return std::nullopt;
    }
    return found_;
  }

 private:
  bool header() {
    // Streamer version 4, then the little-endian signature and the system version.
    if (blob_.size() < 13 || blob_[0] != 4 || blob_[1] != 11) return false;
    if (std::string_view(reinterpret_cast<const char*>(blob_.data() + 2), 11) != "streamtyped") return false;
    pos_ = 13;
    // The system version is read only to move past it.
    return integer().has_value();
  }

  // Does not move at the end of the blob, so pos_ never exceeds its size and the subtractions
  // blob_.size() - pos_ cannot wrap.
  std::optional<std::uint8_t> byte() {
    if (pos_ >= blob_.size()) return std::nullopt;
    return blob_[pos_++];
  }

  // Decodes an integer whose first byte is already taken: 0x05 is 5, 0xFB is -5, and 0x81 followed
  // by 2C 01 is 0x012C, or 300. Other tags are no integer and give none.
  std::optional<std::int64_t> integer_from(std::uint8_t head) {
    const auto little_endian = [&](std::size_t width) -> std::optional<std::int64_t> {
      if (blob_.size() - pos_ < width) return std::nullopt;
      std::uint32_t value = 0;
      for (std::size_t i = 0; i < width; ++i) value |= std::uint32_t{blob_[pos_ + i]} << (8 * i);
      pos_ += width;
      // The sign comes from the stored width: FF FF after 0x81 is -1, not 65535.
      return width == 2 ? std::int64_t{static_cast<std::int16_t>(value)}
                        : std::int64_t{static_cast<std::int32_t>(value)};
    };
    if (head < first_tag || head > last_tag) return std::int64_t{static_cast<std::int8_t>(head)};
    if (head == tag_integer_2) return little_endian(2);
    if (head == tag_integer_4) return little_endian(4);
    return std::nullopt;
  }

  std::optional<std::int64_t> integer() {
    const auto head = byte();
    if (!head) return std::nullopt;
    return integer_from(*head);
  }

  // Length-prefixed bytes. A nil string reads as empty and is marked.
  std::optional<std::span<const std::uint8_t>> unshared_string_from(std::uint8_t head, bool* nil = nullptr) {
    if (head == tag_nil) {
      if (nil != nullptr) *nil = true;
      return std::span<const std::uint8_t>();
    }
    const auto length = integer_from(head);
    // Checked against the bytes left before subspan, which requires it. A length of 200 cannot
    // stand in one byte: 0xC8 reads as -56 and is refused, so it has to be written 81 C8 00.
    if (!length || *length < 0 || static_cast<std::uint64_t>(*length) > blob_.size() - pos_) return std::nullopt;
    const auto bytes = blob_.subspan(pos_, static_cast<std::size_t>(*length));
    pos_ += bytes.size();
    return bytes;
  }

  std::optional<std::string_view> shared_string_from(std::uint8_t head) {
    // Nil gives none, as a failure does, so a caller that allows nil must test for it first.
    if (head == tag_nil) return std::nullopt;
    if (head == tag_new) {
      const auto next = byte();
      if (!next) return std::nullopt;
      bool nil = false;
      const auto bytes = unshared_string_from(*next, &nil);
      // A full table ends the walk: dropping the string instead would leave later references
      // pointing at nothing.
      if (!bytes || nil || string_count_ == strings_.size()) return std::nullopt;
      strings_[string_count_] = std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size());
      return strings_[string_count_++];
    }
    const auto reference = integer_from(head);
    if (!reference) return std::nullopt;
    // References count up from -110 in order of first appearance: head 0x94 is -108, so index 2,
    // the third string. One that points past the strings stored so far is refused.
    const std::int64_t index = *reference - first_reference;
    if (index < 0 || static_cast<std::uint64_t>(index) >= string_count_) return std::nullopt;
    return strings_[static_cast<std::size_t>(index)];
  }

  std::optional<std::string_view> shared_string() {
    const auto head = byte();
    if (!head) return std::nullopt;
    return shared_string_from(*head);
  }

  // A class chain up to nil or a reference; tells whether it names NSString literally.
  bool class_chain(std::uint8_t head, bool& is_string) {
    while (head == tag_new) {
      const auto name = shared_string();
      if (!name || !integer()) return false;  // the name, then the class version
      // The chain runs from a class to its superclasses, so NSMutableString counts too when
      // NSString follows it. A class given only by reference is not looked up.
      if (*name == string_class) is_string = true;
      const auto next = byte();
      if (!next) return false;
      head = *next;
    }
    return head == tag_nil || integer_from(head).has_value();
  }

  bool object(std::uint8_t head, int depth) {
    if (head == tag_nil) return true;
    if (head != tag_new) return integer_from(head).has_value();  // a reference to an earlier object
    const auto class_head = byte();
    if (!class_head) return false;
    bool is_string = false;
    if (!class_chain(*class_head, is_string)) return false;
    if (is_string) {
      // The string object's content: one group of encoding "+" holding its UTF-8 bytes.
      const auto encoding = shared_string();
      if (!encoding || *encoding != "+") return false;
      const auto next = byte();
      if (!next) return false;
      bool nil = false;
      const auto bytes = unshared_string_from(*next, &nil);
      if (!bytes || nil) return false;
      // An empty string is a find as well: the optional then holds an empty span and the walk
      // stops.
      found_ = *bytes;
      return true;
    }
    while (!found_) {
      const auto next = byte();
      if (!next) return false;
      if (*next == tag_end_of_object) return true;
      // The byte was only a look ahead for the end tag; typed_group needs it again as the head of
      // its encoding string.
      --pos_;
      if (!typed_group(depth + 1)) return false;
    }
    return true;
  }

  // Moves past one value of the given type letter. Values are checked for form and dropped; only
  // an object can set found_.
  bool value(char encoding, int depth) {
    switch (encoding) {
      case 'c':
      case 'C':
      case 'B':
        return byte().has_value();  // always stored literally
      case 's':
      case 'S':
      case 'i':
      case 'I':
      case 'l':
      case 'L':
      case 'q':
      case 'Q':
        return integer().has_value();
      case 'f':
      case 'd': {
        const auto head = byte();
        if (!head) return false;
        // A floating-point value may also be stored as an integer, without the tag.
        if (*head != tag_floating_point) return integer_from(*head).has_value();
        const std::size_t width = encoding == 'f' ? 4 : 8;
        if (blob_.size() - pos_ < width) return false;
        pos_ += width;
        return true;
      }
      case '+': {
        const auto head = byte();
        // Bytes outside a string object are skipped, not taken as the text.
        return head && unshared_string_from(*head).has_value();
      }
      case '*': {
        const auto head = byte();
        if (!head) return false;
        if (*head == tag_nil) return true;
        if (*head == tag_new) return shared_string().has_value();
        return integer_from(*head).has_value();
      }
      case '%':
      case ':': {
        const auto head = byte();
        return head && (*head == tag_nil || shared_string_from(*head).has_value());
      }
      case '#': {
        const auto head = byte();
        bool ignored = false;
        return head && class_chain(*head, ignored);
      }
      case '@': {
        const auto head = byte();
        return head && object(*head, depth);
      }
      case '!':
        // Takes no bytes from the blob.
        return true;
      default:
        return false;  // arrays, structures and unknown codes: beyond this walk
    }
  }

  // Reads an encoding string, then one value for each of its letters: "iI" is followed by two
  // integers. True with found_ set means stop, so callers test found_ before reading on.
  bool typed_group(int depth) {
    if (depth > deepest_nesting) return false;
    const auto encodings = shared_string();
    if (!encodings || encodings->empty()) return false;
    for (const char encoding : *encodings) {
      if (!value(encoding, depth)) return false;
      if (found_) return true;
    }
    return true;
  }

  std::span<const std::uint8_t> blob_;
  std::size_t pos_ = 0;
  std::array<std::string_view, most_shared_strings> strings_{};
  std::size_t string_count_ = 0;
  std::optional<std::span<const std::uint8_t>> found_;
};

}  // namespace

std::optional<std::string> attributed_body_text(std::span<const std::uint8_t> blob) {
  // The search also runs when the walk got to the end without meeting a string.
  if (auto walked = Walk(blob).first_string()) return decode(*walked);
  return attributed_body_text_by_search(blob);
}

std::optional<std::string> attributed_body_text_by_search(std::span<const std::uint8_t> blob) {
  static constexpr std::uint8_t marker[] = {'N', 'S', 'S', 't', 'r', 'i', 'n', 'g'};
  const std::size_t n = blob.size();
  if (n < sizeof marker) return std::nullopt;
  // find_end takes the last occurrence of the marker, not the first.
  const auto found = std::find_end(blob.begin(), blob.end(), std::begin(marker), std::end(marker));
  if (found == blob.end()) return std::nullopt;
  // The "+" must come within 32 bytes after the marker. In NSString 01 94 84 01 2B 05 48 65 6C 6C
  // 6F it is the fifth byte, 05 is the length and the text is "Hello".
  const std::size_t window_begin = static_cast<std::size_t>(found - blob.begin()) + sizeof marker;
  const std::size_t window_end = std::min(n, window_begin + 32);
  std::size_t p = window_begin;
  while (p < window_end && blob[p] != 0x2B) ++p;
  if (p >= window_end || p + 1 >= n) return std::nullopt;

  const std::uint8_t marker_byte = blob[p + 1];
  std::size_t length = 0;
  std::size_t start = 0;
  if (marker_byte < 0x80) {
    length = marker_byte;
    start = p + 2;
  } else if (marker_byte == 0x81) {
    if (p + 4 > n) return std::nullopt;
    // Unsigned here, unlike in the walk: 40 9C is 40,000, which the walk reads as -25,536 and
    // refuses, leaving such a text to this search.
    length = std::size_t{blob[p + 2]} | (std::size_t{blob[p + 3]} << 8);
    start = p + 4;
  } else if (marker_byte == 0x82) {
    if (p + 6 > n) return std::nullopt;
    length = std::size_t{blob[p + 2]} | (std::size_t{blob[p + 3]} << 8) | (std::size_t{blob[p + 4]} << 16) |
             (std::size_t{blob[p + 5]} << 24);
    start = p + 6;
  } else {
    return std::nullopt;
  }
  // Each branch has made sure that start is at most n, so the subtraction cannot wrap.
  if (length > n - start) return std::nullopt;
  return decode(blob.subspan(start, length));
}

std::optional<std::string> message_text(const std::optional<std::string>& text,
                                        const std::optional<std::vector<std::uint8_t>>& attributed_body) {
  if (!needs_body(text)) return text;
  if (attributed_body) {
    // An empty body text is used only when there is no text at all; it does not replace one that
    // is present. A body that cannot be read leaves the text as it was.
    if (auto body_text = attributed_body_text(*attributed_body); body_text && (!text || !body_text->empty())) {
      return body_text;
    }
  }
  return text;
}

}  // namespace vlm::messages
