#include "backup/plist_shape.hpp"

#include <algorithm>
#include <optional>
#include <string_view>
#include <vector>

#include "util/saturating.hpp"

namespace vlm::backup {

namespace {

constexpr std::string_view too_deep = "the property list nests too deeply";
constexpr std::string_view too_large = "the property list expands too large";
constexpr std::string_view nul_key = "the property list has a dictionary key holding a NUL character";

std::expected<void, std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

std::uint64_t saturating_multiply(std::uint64_t a, std::uint64_t b) {
  return b != 0 && a > UINT64_MAX / b ? UINT64_MAX : a * b;
}

bool builds_too_large(std::uint64_t nodes, std::uint64_t payload, const PlistShapeLimits& limits) {
  return nodes > limits.max_nodes ||
         util::saturating_add(saturating_multiply(nodes, limits.node_cost), payload) > limits.max_built_bytes;
}

}  // namespace

std::expected<void, std::string> check_xml_plist_shape(std::span<const std::uint8_t> bytes,
                                                       const PlistShapeLimits& limits) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  const auto malformed = [] { return fail("not a valid XML property list"); };
  // The outer <plist> element adds a level; values count as in the binary form (a leaf is a level).
  const std::size_t max_elements_deep = limits.max_depth + 1;
  std::vector<std::string_view> open;
  std::uint64_t nodes = 0;
  std::size_t at = 0;
  while ((at = text.find('<', at)) != std::string_view::npos) {
    const std::string_view rest = text.substr(at);
    const auto skip_past = [&](std::string_view end) -> bool {
      const auto found = text.find(end, at + 1);
      if (found == std::string_view::npos) return false;
      at = found + end.size();
      return true;
    };
    if (rest.starts_with("<!--")) {
      if (!skip_past("-->")) return malformed();
      continue;
    }
    if (rest.starts_with("<![CDATA[")) {
      if (!skip_past("]]>")) return malformed();
      continue;
    }
    if (rest.starts_with("<?")) {
      if (!skip_past("?>")) return malformed();
      continue;
    }
    if (rest.starts_with("<!")) {
      if (!skip_past(">")) return malformed();
      continue;
    }
    // A tag: its name, then attributes up to a '>' outside quotes.
    const bool closing = rest.starts_with("</");
    std::size_t cursor = at + (closing ? 2 : 1);
    const std::size_t name_start = cursor;
    while (cursor < text.size() && text[cursor] != '>' && text[cursor] != '/' && text[cursor] != ' ' &&
           text[cursor] != '\t' && text[cursor] != '\r' && text[cursor] != '\n') {
      ++cursor;
    }
    const std::string_view name = text.substr(name_start, cursor - name_start);
    char quote = 0;
    while (cursor < text.size() && (quote != 0 || text[cursor] != '>')) {
      if (quote != 0) {
        if (text[cursor] == quote) quote = 0;
      } else if (text[cursor] == '"' || text[cursor] == '\'') {
        quote = text[cursor];
      }
      ++cursor;
    }
    if (cursor >= text.size() || name.empty()) return malformed();
    const bool self_closing = !closing && text[cursor - 1] == '/';
    at = cursor + 1;
    if (closing) {
      // Unbalanced tags could otherwise hide nesting from the count.
      if (open.empty() || open.back() != name) return malformed();
      open.pop_back();
      continue;
    }
    // The text between tags is at most the file, which its reader already bounds.
    if (builds_too_large(++nodes, 0, limits)) return fail(too_large);
    if (self_closing) continue;
    open.push_back(name);
    if (open.size() > max_elements_deep) return fail(too_deep);
  }
  return {};
}

namespace {

// The bounds-checked reading of a binary property list ("bplist00"): big-endian integers of one
// to eight bytes, an offset table and a trailer of 32 bytes.
class BinaryPlist {
 public:
  explicit BinaryPlist(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  std::optional<std::uint64_t> integer(std::uint64_t offset, std::uint64_t width) const {
    if (width == 0 || width > 8 || offset > bytes_.size() || width > bytes_.size() - offset) return std::nullopt;
    std::uint64_t value = 0;
    for (std::uint64_t i = 0; i < width; ++i) value = (value << 8) | bytes_[offset + i];
    return value;
  }
  std::size_t size() const { return bytes_.size(); }
  std::uint8_t at(std::uint64_t offset) const { return bytes_[offset]; }

 private:
  std::span<const std::uint8_t> bytes_;
};

struct ObjectShape {
  unsigned type = 0;                // the marker's high nibble
  std::uint64_t references_at = 0;  // where a container's references start
  std::uint64_t references = 0;     // how many (keys and values for a dictionary)
  std::uint64_t payload_at = 0;     // where a string's or data object's bytes start
  std::uint64_t payload = 0;        // bytes of a string or data object
};

constexpr unsigned utf16_string_type = 0x6;
constexpr unsigned dictionary_type = 0xD;

enum class Visit : std::uint8_t { unseen, open, done };

struct ObjectTotals {
  std::uint64_t nodes = 0;
  std::uint64_t payload = 0;
  std::uint32_t depth = 0;
};

}  // namespace

namespace {

struct BinaryTrailer {
  std::uint64_t offset_width = 0;
  std::uint64_t reference_width = 0;
  std::uint64_t object_count = 0;
  std::uint64_t top = 0;
  std::uint64_t table_at = 0;
};

constexpr std::uint64_t binary_header_size = 8;
constexpr std::uint64_t binary_trailer_size = 32;

std::optional<BinaryTrailer> read_trailer(const BinaryPlist& plist) {
  if (plist.size() < binary_header_size + binary_trailer_size) return std::nullopt;
  const std::uint64_t trailer_at = plist.size() - binary_trailer_size;
  const std::uint64_t offset_width = plist.at(trailer_at + 6);
  const std::uint64_t reference_width = plist.at(trailer_at + 7);
  const auto object_count = plist.integer(trailer_at + 8, 8);
  const auto top = plist.integer(trailer_at + 16, 8);
  const auto table_at = plist.integer(trailer_at + 24, 8);
  if (offset_width < 1 || offset_width > 8 || reference_width < 1 || reference_width > 8 || !object_count || !top ||
      !table_at || *object_count == 0 || *top >= *object_count || *table_at < binary_header_size ||
      *table_at > trailer_at || *object_count > (trailer_at - *table_at) / offset_width) {
    return std::nullopt;
  }
  return BinaryTrailer{offset_width, reference_width, *object_count, *top, *table_at};
}

// The references and payload bytes of one object, read from its marker; nothing for an object
// that does not fit between the header and the offset table.
std::optional<ObjectShape> object_shape(const BinaryPlist& plist, const BinaryTrailer& trailer, std::uint64_t index) {
  const auto offset = plist.integer(trailer.table_at + index * trailer.offset_width, trailer.offset_width);
  if (!offset || *offset < binary_header_size || *offset >= trailer.table_at) return std::nullopt;
  const std::uint8_t marker = plist.at(*offset);
  const unsigned type = marker >> 4;
  std::uint64_t count = marker & 0x0F;
  std::uint64_t after = *offset + 1;
  const bool counted =
      type == 0x4 || type == 0x5 || type == 0x6 || type == 0x7 || type == 0xA || type == 0xC || type == 0xD;
  if (counted && count == 0x0F) {
    // The count follows as an integer object of 2^n bytes.
    if (after >= trailer.table_at || (plist.at(after) >> 4) != 0x1) return std::nullopt;
    const std::uint64_t width = std::uint64_t{1} << (plist.at(after) & 0x0F);
    const auto value = plist.integer(after + 1, width);
    if (!value) return std::nullopt;
    count = *value;
    after += 1 + width;
  }
  ObjectShape shape;
  shape.type = type;
  switch (type) {
    case 0x4:
    case 0x5:
    case 0x7:
      shape.payload = count;
      break;
    case 0x6:
      shape.payload = count > UINT64_MAX / 2 ? UINT64_MAX : count * 2;
      break;
    case 0xA:
    case 0xC:
      shape.references = count;
      break;
    case 0xD:
      if (count > UINT64_MAX / 2) return std::nullopt;
      shape.references = count * 2;
      break;
    default:
      return shape;
  }
  if (shape.payload > trailer.table_at - after) return std::nullopt;
  if (shape.references > (trailer.table_at - after) / trailer.reference_width) return std::nullopt;
  shape.references_at = after;
  shape.payload_at = after;
  return shape;
}

// libplist turns a UTF-16 U+0000 into a NUL byte inside the key's text, and then asserts (aborts
// the process) when the key is read, as every walk of a dictionary does. A document with such a
// key is refused here; an ASCII key cannot hold one, as libplist stops it at the first NUL.
bool key_holds_nul(const BinaryPlist& plist, const ObjectShape& key) {
  if (key.type != utf16_string_type) return false;
  for (std::uint64_t at = key.payload_at; at + 1 < key.payload_at + key.payload; at += 2) {
    if (plist.at(at) == 0 && plist.at(at + 1) == 0) return true;
  }
  return false;
}

// A depth-first walk over the object graph that adds up what libplist would build, without
// recursion: a crafted file may nest as deep as it has objects.
class ShapeWalk {
 public:
  ShapeWalk(const BinaryPlist& plist, const BinaryTrailer& trailer, const PlistShapeLimits& limits)
      : plist_(plist),
        trailer_(trailer),
        limits_(limits),
        visits_(trailer.object_count, Visit::unseen),
        totals_(trailer.object_count),
        key_checked_(trailer.object_count, false) {}

  std::expected<void, std::string> run() {
    if (auto entered = enter(trailer_.top); !entered) return entered;
    while (!path_.empty()) {
      Frame& frame = path_.back();
      if (frame.next == frame.shape.references) {
        if (auto closed = close_top(); !closed) return closed;
        continue;
      }
      const auto child =
          plist_.integer(frame.shape.references_at + frame.next * trailer_.reference_width, trailer_.reference_width);
      const bool is_key = frame.shape.type == dictionary_type && frame.next < frame.shape.references / 2;
      ++frame.next;
      if (!child || *child >= trailer_.object_count) return malformed();
      if (is_key) {
        if (auto checked = check_key(*child); !checked) return checked;
      }
      if (auto visited = visit(*child); !visited) return visited;
    }
    return {};
  }

 private:
  struct Frame {
    std::uint64_t index;
    ObjectShape shape;
    std::uint64_t next = 0;
  };

  static std::expected<void, std::string> malformed() { return fail("not a valid binary property list"); }

  // Each object is read as a key once, however often it is used as one.
  std::expected<void, std::string> check_key(std::uint64_t index) {
    if (key_checked_[index]) return {};
    const auto shape = object_shape(plist_, trailer_, index);
    if (!shape) return malformed();
    if (key_holds_nul(plist_, *shape)) return fail(nul_key);
    key_checked_[index] = true;
    return {};
  }

  std::expected<void, std::string> enter(std::uint64_t index) {
    const auto shape = object_shape(plist_, trailer_, index);
    if (!shape) return malformed();
    visits_[index] = Visit::open;
    totals_[index] = ObjectTotals{1, shape->payload, 1};
    path_.push_back(Frame{index, *shape});
    if (path_.size() > limits_.max_depth) return fail(too_deep);
    return {};
  }

  std::expected<void, std::string> visit(std::uint64_t child) {
    switch (visits_[child]) {
      case Visit::open:
        return malformed();  // a cycle
      case Visit::done:
        // A shared object counts once per reference, as libplist builds it.
        if (auto added = add_to_parent(path_.back().index, totals_[child]); !added) return added;
        if (path_.size() + totals_[child].depth > limits_.max_depth) return fail(too_deep);
        return {};
      case Visit::unseen:
        return enter(child);
    }
    return malformed();
  }

  std::expected<void, std::string> close_top() {
    const ObjectTotals done = totals_[path_.back().index];
    visits_[path_.back().index] = Visit::done;
    path_.pop_back();
    if (path_.empty()) return {};
    return add_to_parent(path_.back().index, done);
  }

  std::expected<void, std::string> add_to_parent(std::uint64_t parent_index, const ObjectTotals& child) {
    ObjectTotals& parent = totals_[parent_index];
    parent.nodes = util::saturating_add(parent.nodes, child.nodes);
    parent.payload = util::saturating_add(parent.payload, child.payload);
    parent.depth = std::max(parent.depth, child.depth + 1);
    if (builds_too_large(parent.nodes, parent.payload, limits_)) return fail(too_large);
    return {};
  }

  const BinaryPlist& plist_;
  const BinaryTrailer& trailer_;
  const PlistShapeLimits& limits_;
  std::vector<Visit> visits_;
  std::vector<ObjectTotals> totals_;
  std::vector<bool> key_checked_;
  std::vector<Frame> path_;
};

}  // namespace

std::expected<void, std::string> check_binary_plist_shape(std::span<const std::uint8_t> bytes,
                                                          const PlistShapeLimits& limits) {
  const BinaryPlist plist(bytes);
  const auto trailer = read_trailer(plist);
  if (!trailer) return fail("not a valid binary property list");
  // A document as built has at least one node per distinct object it uses.
  if (builds_too_large(trailer->object_count, 0, limits)) return fail(too_large);
  return ShapeWalk(plist, *trailer, limits).run();
}

}  // namespace vlm::backup
