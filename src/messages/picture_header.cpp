#include "messages/picture_header.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>

#include "messages/attachments.hpp"
#include "messages/picture_thumbnail.hpp"

namespace vlm::messages {

namespace {

using Bytes = std::span<const std::uint8_t>;

std::uint32_t big16(Bytes b, std::size_t at) { return (std::uint32_t{b[at]} << 8) | b[at + 1]; }
std::uint32_t big32(Bytes b, std::size_t at) { return (big16(b, at) << 16) | big16(b, at + 2); }
std::uint32_t little16(Bytes b, std::size_t at) { return std::uint32_t{b[at]} | (std::uint32_t{b[at + 1]} << 8); }
std::uint32_t little24(Bytes b, std::size_t at) { return little16(b, at) | (std::uint32_t{b[at + 2]} << 16); }

bool starts_with(Bytes b, std::string_view prefix, std::size_t at = 0) {
  return b.size() >= at + prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), b.begin() + static_cast<std::ptrdiff_t>(at),
                    [](char c, std::uint8_t byte) { return static_cast<std::uint8_t>(c) == byte; });
}

void consider(PictureHeader& header, std::uint64_t width, std::uint64_t height) {
  header.sized = true;
  if (width * height >= header.width * header.height) {
    header.width = width;
    header.height = height;
  }
}

// Start of frame markers: C0–CF but for DHT (C4), JPG (C8) and DAC (CC).
bool is_frame_start(std::uint8_t marker) {
  return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}

// Walks the segments; entropy-coded data after each scan is skipped to the next marker, so the
// scans are counted through the whole file (a thumbnail inside APP1 is skipped with its segment).
void read_jpeg(Bytes b, PictureHeader& header) {
  std::size_t at = 2;
  while (at + 1 < b.size()) {
    if (b[at] != 0xFF) {
      ++at;  // entropy-coded data, or garbage a decoder skips as well
      continue;
    }
    const std::uint8_t marker = b[at + 1];
    if (marker == 0xFF) {  // fill byte
      ++at;
      continue;
    }
    if (marker == 0x00 || (marker >= 0xD0 && marker <= 0xD7) || marker == 0x01) {
      at += 2;  // stuffed byte, restart marker or TEM: no length
      continue;
    }
    if (marker == 0xD9) return;  // end of image
    if (at + 4 > b.size()) return;
    const std::size_t length = big16(b, at + 2);
    if (length < 2) return;
    const std::size_t body = at + 4;
    if (is_frame_start(marker) && body + 6 <= b.size()) {
      consider(header, big16(b, body + 3), big16(b, body + 1));
      header.components = std::max<int>(header.components, b[body + 5]);
      // SOF2, SOF6, SOF10 and SOF14 are progressive.
      if ((marker & 0x03) == 0x02) header.progressive = true;
      // A height of zero is given later by a DNL marker, which the decoders refuse.
      if (big16(b, body + 1) == 0 || big16(b, body + 3) == 0) header.sized = false;
    }
    if (marker == 0xDA) ++header.scans;
    at += 2 + length;
  }
}

void read_png(Bytes b, PictureHeader& header) {
  if (b.size() >= 24 && starts_with(b, "IHDR", 12)) consider(header, big32(b, 16), big32(b, 20));
}

void skip_gif_blocks(Bytes b, std::size_t& at) {
  while (at < b.size()) {
    const std::size_t length = b[at];
    at += 1 + length;
    if (length == 0) return;
  }
}

// The logical screen and every frame, each of which the decoder draws on a canvas covering both.
void read_gif(Bytes b, PictureHeader& header) {
  if (b.size() < 13) return;
  const std::uint64_t screen_width = little16(b, 6);
  const std::uint64_t screen_height = little16(b, 8);
  consider(header, screen_width, screen_height);
  std::size_t at = 13;
  if (b[10] & 0x80) at += 3u << ((b[10] & 0x07) + 1);
  while (at < b.size()) {
    const std::uint8_t block = b[at];
    if (block == 0x2C) {
      if (at + 10 > b.size()) return;
      const std::uint64_t right = std::uint64_t{little16(b, at + 1)} + little16(b, at + 5);
      const std::uint64_t bottom = std::uint64_t{little16(b, at + 3)} + little16(b, at + 7);
      consider(header, std::max(screen_width, right), std::max(screen_height, bottom));
      const std::uint8_t flags = b[at + 9];
      at += 10;
      if (flags & 0x80) at += 3u << ((flags & 0x07) + 1);
      at += 1;  // LZW minimum code size
      skip_gif_blocks(b, at);
    } else if (block == 0x21) {
      at += 2;
      skip_gif_blocks(b, at);
    } else {
      return;  // trailer, or something no decoder reads on from
    }
  }
}

void read_webp(Bytes b, PictureHeader& header) {
  if (b.size() < 30) return;
  if (starts_with(b, "VP8X", 12)) {
    consider(header, std::uint64_t{little24(b, 24)} + 1, std::uint64_t{little24(b, 27)} + 1);
  } else if (starts_with(b, "VP8L", 12) && b[20] == 0x2F) {
    const std::uint32_t bits = little16(b, 21) | (little16(b, 23) << 16);
    consider(header, (bits & 0x3FFF) + 1, ((bits >> 14) & 0x3FFF) + 1);
  } else if (starts_with(b, "VP8 ", 12) && b[23] == 0x9D && b[24] == 0x01 && b[25] == 0x2A) {
    consider(header, little16(b, 26) & 0x3FFF, little16(b, 28) & 0x3FFF);
  }
}

// ISOBMFF boxes: a size (32 bits, or 1 and 64 bits after the type, or 0 for "to the end"), a type.
struct Box {
  std::string_view type;
  Bytes body;
};

class Boxes {
 public:
  explicit Boxes(Bytes b) : rest_(b) {}
  std::optional<Box> next() {
    if (rest_.size() < 8) return std::nullopt;
    std::uint64_t size = big32(rest_, 0);
    std::size_t header = 8;
    if (size == 1) {
      if (rest_.size() < 16) return std::nullopt;
      size = (std::uint64_t{big32(rest_, 8)} << 32) | big32(rest_, 12);
      header = 16;
    } else if (size == 0) {
      size = rest_.size();
    }
    if (size < header || size > rest_.size()) return std::nullopt;
    Box box{std::string_view(reinterpret_cast<const char*>(rest_.data()) + 4, 4),
            rest_.subspan(header, static_cast<std::size_t>(size) - header)};
    rest_ = rest_.subspan(static_cast<std::size_t>(size));
    return box;
  }

 private:
  Bytes rest_;
};

void read_iref(Bytes body, PictureHeader& header) {
  if (body.size() < 4) return;
  const std::size_t id_size = body[0] == 0 ? 2 : 4;
  Boxes references(body.subspan(4));
  while (auto reference = references.next()) {
    if (reference->body.size() < id_size + 2) continue;
    header.references += std::max<std::uint64_t>(1, big16(reference->body, id_size));
  }
}

void read_ipco(Bytes body, PictureHeader& header) {
  Boxes properties(body);
  while (auto property = properties.next()) {
    ++header.properties;
    if (property->type == "ispe" && property->body.size() >= 12) {
      consider(header, big32(property->body, 4), big32(property->body, 8));
    }
  }
}

void read_meta(Bytes body, PictureHeader& header) {
  if (body.size() < 4) return;
  Boxes boxes(body.subspan(4));
  while (auto box = boxes.next()) {
    if (box->type == "iinf" && box->body.size() >= 6) {
      const std::uint64_t declared = box->body[0] == 0       ? big16(box->body, 4)
                                     : box->body.size() >= 8 ? big32(box->body, 4)
                                                             : 0;
      header.items = std::max(header.items, declared);
    } else if (box->type == "iref") {
      read_iref(box->body, header);
    } else if (box->type == "iprp") {
      Boxes children(box->body);
      while (auto child = children.next()) {
        if (child->type == "ipco") read_ipco(child->body, header);
      }
    }
  }
}

void read_heif(Bytes b, PictureHeader& header) {
  Boxes boxes(b);
  while (auto box = boxes.next()) {
    if (box->type == "meta") read_meta(box->body, header);
  }
}

}  // namespace

PictureHeader read_picture_header(std::span<const std::uint8_t> bytes) {
  PictureHeader header;
  if (starts_with(bytes, "\xFF\xD8\xFF")) {
    header.format = PictureFormat::jpeg;
    read_jpeg(bytes, header);
  } else if (starts_with(bytes, "\x89PNG\r\n\x1A\n")) {
    header.format = PictureFormat::png;
    read_png(bytes, header);
  } else if (starts_with(bytes, "GIF87a") || starts_with(bytes, "GIF89a")) {
    header.format = PictureFormat::gif;
    read_gif(bytes, header);
  } else if (starts_with(bytes, "RIFF") && starts_with(bytes, "WEBP", 8)) {
    header.format = PictureFormat::webp;
    read_webp(bytes, header);
  } else if (is_heif(bytes)) {
    header.format = PictureFormat::heif;
    read_heif(bytes, header);
  }
  return header;
}

std::optional<std::string> picture_refusal(const PictureHeader& header) {
  if (header.format == PictureFormat::other) return std::nullopt;
  if (header.pixels() > picture_max_pixels) return picture_too_large(header.width, header.height);
  if (header.scans > picture_max_scans) {
    return fmt::format("This picture has more than {} scans and is not shown. Save it to open it.", picture_max_scans);
  }
  if (header.items > heif_max_items || header.references > heif_max_references ||
      header.properties > heif_max_properties) {
    return fmt::format(
        "This picture holds {} items and {} references, far more than a photo (it is not opened). Save it to open "
        "it.",
        header.items, header.references);
  }
  // A HEIF must declare each image's size; the other formats' decoders stop where our reader
  // found none, before any work.
  if (!header.sized && header.format == PictureFormat::heif) {
    return std::string("This HEIF file declares no picture size and is not shown. Save it to open it.");
  }
  return std::nullopt;
}

bool cheap_to_show_as_stored(const PictureHeader& header) {
  if (picture_refusal(header) || header.format == PictureFormat::other) return false;
  switch (header.format) {
    case PictureFormat::jpeg:
      // CMYK and YCCK take a conversion per pixel; each scan is another pass over the picture
      // (three scans of a baseline picture with one colour each cost one pass).
      return header.components != 4 &&
             (header.scans <= 3 || static_cast<std::uint64_t>(header.scans) * header.pixels() <= 300'000'000);
    case PictureFormat::png:
    case PictureFormat::gif:
    case PictureFormat::webp:
      return true;
    case PictureFormat::heif:  // the web view cannot show it at all
    case PictureFormat::other:
      break;
  }
  return false;
}

}  // namespace vlm::messages
