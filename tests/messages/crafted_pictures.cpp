/*
 * Builds small JPEG, PNG, GIF and HEIF byte sequences whose headers claim chosen sizes and
 * structures, and reads back the few fields tests need. The writers append to the end of a byte
 * vector, and segments and boxes are built from the inside out, because their length fields come
 * from a finished body. For HEIF, first_grid_tile cuts one coded tile with its configuration out
 * of an existing photo, and heif_grid wraps such a tile in a new container where many items share
 * the same data. The box readers report malformed input by throwing std::runtime_error.
 */
#include "crafted_pictures.hpp"

#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string_view>

namespace vlm::testing {

namespace {

// Big-endian, as JPEG, PNG and HEIF need. Bits above the low 16 are dropped silently, so callers
// must keep counts and ids within range.
void put16(PictureBytes& out, std::uint32_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value));
}
void put32(PictureBytes& out, std::uint32_t value) {
  put16(out, value >> 16);
  put16(out, value & 0xFFFF);
}
// GIF stores its numbers low byte first, unlike the other formats here.
void put_little16(PictureBytes& out, std::uint32_t value) {
  out.push_back(static_cast<std::uint8_t>(value));
  out.push_back(static_cast<std::uint8_t>(value >> 8));
}
void put_text(PictureBytes& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }
void append(PictureBytes& out, const PictureBytes& more) { out.insert(out.end(), more.begin(), more.end()); }

std::uint32_t get16(const PictureBytes& b, std::size_t at) {
  if (at + 2 > b.size()) throw std::runtime_error("truncated box");
  return (std::uint32_t{b[at]} << 8) | b[at + 1];
}
std::uint32_t get32(const PictureBytes& b, std::size_t at) { return (get16(b, at) << 16) | get16(b, at + 2); }
// A size of 0 means the field is absent: the value is 0 and nothing is read, while the caller
// moves on by 0 bytes.
std::uint64_t get_sized(const PictureBytes& b, std::size_t at, int size) {
  if (size == 0) return 0;
  if (size == 4) return get32(b, at);
  if (size == 8) return (std::uint64_t{get32(b, at)} << 32) | get32(b, at + 4);
  throw std::runtime_error("unexpected field size");
}

// The length counts its own two bytes but not the marker: the 65-byte quantisation body is written
// with length 67. Markers without a length, such as the start and end of the image, are pushed
// directly instead.
void segment(PictureBytes& out, std::uint8_t marker, const PictureBytes& body) {
  out.push_back(0xFF);
  out.push_back(marker);
  put16(out, static_cast<std::uint32_t>(body.size() + 2));
  append(out, body);
}

// The size covers the 8 header bytes too, so a 12-byte body gives 20. The type must be four
// characters long.
PictureBytes box(std::string_view type, const PictureBytes& body) {
  PictureBytes out;
  put32(out, static_cast<std::uint32_t>(body.size() + 8));
  put_text(out, type);
  append(out, body);
  return out;
}

// A box whose body starts with one version byte and 24 bits of flags. Readers of such a box skip 4
// bytes before its own fields.
PictureBytes full_box(std::string_view type, std::uint8_t version, std::uint32_t flags, const PictureBytes& body) {
  PictureBytes head = {version, static_cast<std::uint8_t>(flags >> 16), static_cast<std::uint8_t>(flags >> 8),
                       static_cast<std::uint8_t>(flags)};
  append(head, body);
  return box(type, head);
}

// Boxes of an ISOBMFF range: type and [start of body, end).
struct Span {
  std::string type;
  // Both positions count from the start of the whole buffer, not from the parent box, so they can
  // be passed straight back to children.
  std::size_t body = 0;
  std::size_t end = 0;
};

// Lists one level of boxes only; callers descend by calling it again on a body. Fewer than 8 bytes
// left at the end are ignored.
std::vector<Span> children(const PictureBytes& b, std::size_t from, std::size_t to) {
  std::vector<Span> found;
  while (from + 8 <= to) {
    std::size_t size = get32(b, from);
    std::size_t header = 8;
    if (size == 1) {  // a 64-bit size follows the type (the media data of a phone's photo)
      size = static_cast<std::size_t>(get_sized(b, from + 8, 8));
      header = 16;
    } else if (size == 0) {
      // Size 0 marks a box that runs to the end of its range.
      size = to - from;
    }
    // A size below the header length would put the end before the body, and a size of 0 would stop
    // the loop from advancing.
    if (size < header || from + size > to) throw std::runtime_error("bad box size");
    found.push_back({std::string(reinterpret_cast<const char*>(b.data()) + from + 4, 4), from + header, from + size});
    from += size;
  }
  return found;
}

// Gives the first match as a reference into the vector passed in, so that vector must outlive the
// result. This is why first_grid_tile keeps each list in a named local.
const Span& child(const std::vector<Span>& boxes, std::string_view type) {
  for (const auto& found : boxes) {
    if (found.type == type) return found;
  }
  throw std::runtime_error("no " + std::string(type) + " box");
}

}  // namespace

// The frame claims any size while the coded data stays at one byte per scan. At least one
// component is needed: a progressive file with several scans divides by that number.
PictureBytes jpeg_header_only(std::uint32_t width, std::uint32_t height, const JpegHeaderOptions& options) {
  PictureBytes out = {0xFF, 0xD8};
  if (options.adobe) {
    PictureBytes adobe;
    put_text(adobe, "Adobe");
    put16(adobe, 100);
    put16(adobe, 0);
    put16(adobe, 0);
    adobe.push_back(0);  // no colour transform: plain CMYK
    segment(out, 0xEE, adobe);
  }
  PictureBytes quantisation = {0x00};
  quantisation.insert(quantisation.end(), 64, 1);
  segment(out, 0xDB, quantisation);
  PictureBytes frame = {8};
  // JPEG stores the height before the width; jpeg_frame_size reads them back in that order.
  put16(frame, height);
  put16(frame, width);
  frame.push_back(static_cast<std::uint8_t>(options.components));
  for (int c = 1; c <= options.components; ++c) {
    frame.push_back(static_cast<std::uint8_t>(c));
    // Sampling 1 by 1, so no component is subsampled.
    frame.push_back(0x11);
    frame.push_back(0);
  }
  segment(out, options.progressive ? 0xC2 : 0xC0, frame);
  // One code of length 1 in each table: symbol 0 (a DC difference of 0, an AC end of block).
  for (const std::uint8_t table : {std::uint8_t{0x00}, std::uint8_t{0x10}}) {
    // The 1 and the 15 zeros after it are the number of codes for each length from 1 to 16; the
    // single symbol follows.
    PictureBytes huffman = {table, 1};
    huffman.insert(huffman.end(), 15, 0);
    huffman.push_back(0);
    segment(out, 0xC4, huffman);
  }
  for (int scan = 0; scan < options.scans; ++scan) {
    PictureBytes header;
    if (options.progressive && scan > 0) {
      // AC scans of one component each, one coefficient band after another.
      const int component = 1 + scan % options.components;
      const int band = 1 + (scan / options.components) % 63;
      header = {1,
                static_cast<std::uint8_t>(component),
                0x00,
                static_cast<std::uint8_t>(band),
                static_cast<std::uint8_t>(band),
                0x00};
    } else {
      header.push_back(static_cast<std::uint8_t>(options.components));
      for (int c = 1; c <= options.components; ++c) {
        header.push_back(static_cast<std::uint8_t>(c));
        header.push_back(0x00);
      }
      // A baseline scan covers coefficients 0 to 63. The first progressive scan may hold only the
      // DC coefficient, so it ends at 0.
      header.insert(header.end(), {0, static_cast<std::uint8_t>(options.progressive ? 0 : 63), 0});
    }
    segment(out, 0xDA, header);
    // Eight zero bits are eight one-bit codes. A baseline block takes two of them, so the byte is
    // enough for one block of each of four components.
    out.push_back(0x00);
  }
  out.insert(out.end(), {0xFF, 0xD9});
  return out;
}

PictureBytes png_header_only(std::uint32_t width, std::uint32_t height) {
  PictureBytes out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  // The 13 counts the chunk's data alone (4 + 4 + 5), not its type or CRC.
  put32(out, 13);
  put_text(out, "IHDR");
  put32(out, width);
  put32(out, height);
  out.insert(out.end(), {8, 2, 0, 0, 0});
  put32(out, 0);  // the CRC, which a header reader has no need of
  return out;
}

// The canvas is fixed at 16 by 16, so left, top, width and height can place the frame partly or
// wholly outside it. The coded data is the same for every frame size.
PictureBytes gif_with_frame(std::uint16_t left, std::uint16_t top, std::uint16_t width, std::uint16_t height) {
  PictureBytes out;
  put_text(out, "GIF89a");
  put_little16(out, 16);
  put_little16(out, 16);
  out.insert(out.end(), {0x00, 0x00, 0x00});
  out.push_back(0x2C);
  put_little16(out, left);
  put_little16(out, top);
  put_little16(out, width);
  put_little16(out, height);
  out.insert(out.end(), {0x00, 0x02, 0x02, 0x44, 0x01, 0x00, 0x3B});
  return out;
}

HeifTile first_grid_tile(const PictureBytes& heif) {
  const auto top = children(heif, 0, heif.size());
  const Span& meta = child(top, "meta");
  // meta and iref begin with version and flags, hence the 4 bytes skipped; iprp and ipco are plain
  // containers and are walked from their body.
  const auto boxes = children(heif, meta.body + 4, meta.end);

  const std::uint32_t primary = get16(heif, child(boxes, "pitm").body + 4);
  std::uint32_t tile_id = 0;
  const Span& iref = child(boxes, "iref");
  for (const auto& reference : children(heif, iref.body + 4, iref.end)) {
    // A dimg reference holds the item it starts from, a count, and then the tile ids, so offset 4
    // is the first tile of the grid.
    if (reference.type == "dimg" && get16(heif, reference.body) == primary) tile_id = get16(heif, reference.body + 4);
  }
  if (tile_id == 0) throw std::runtime_error("the primary image is no grid");

  HeifTile tile;
  const Span& iprp = child(boxes, "iprp");
  const auto property_boxes = children(heif, iprp.body, iprp.end);
  const Span& ipco = child(property_boxes, "ipco");
  const auto properties = children(heif, ipco.body, ipco.end);
  const Span& ipma = child(property_boxes, "ipma");
  // The lowest flag bit widens each association to 16 bits. The top bit of an association marks
  // the property as essential and is masked off: 0x81 means property 1.
  const bool wide_index = (heif[ipma.body + 3] & 1) != 0;
  const std::uint32_t entries = get32(heif, ipma.body + 4);
  std::size_t at = ipma.body + 8;
  for (std::uint32_t entry = 0; entry < entries; ++entry) {
    const std::uint32_t item = get16(heif, at);
    const std::uint8_t count = heif[at + 2];
    at += 3;
    for (std::uint8_t i = 0; i < count; ++i) {
      const std::uint32_t index = wide_index ? (get16(heif, at) & 0x7FFF) : (heif[at] & 0x7F);
      at += wide_index ? 2 : 1;
      // Indexes start at 1, and 0 stands for no property. The position has already moved on, so
      // skipping keeps the reader aligned.
      if (item != tile_id || index == 0) continue;
      const Span& property = properties.at(index - 1);
      if (property.type == "hvcC") {
        // Starts 8 bytes earlier to take the box header along, because heif_grid copies the
        // configuration into its ipco box as it is.
        tile.configuration.assign(heif.begin() + static_cast<std::ptrdiff_t>(property.body - 8),
                                  heif.begin() + static_cast<std::ptrdiff_t>(property.end));
      } else if (property.type == "ispe") {
        tile.width = get32(heif, property.body + 4);
        tile.height = get32(heif, property.body + 8);
      }
    }
  }

  const Span& iloc = child(boxes, "iloc");
  const std::uint8_t version = heif[iloc.body];
  // The widths of the fields are themselves stored, as half bytes, so each entry has to be walked
  // with them even when it belongs to another item.
  const int offset_size = heif[iloc.body + 4] >> 4;
  const int length_size = heif[iloc.body + 4] & 0x0F;
  const int base_size = heif[iloc.body + 5] >> 4;
  const int index_size = version >= 1 ? heif[iloc.body + 5] & 0x0F : 0;
  at = iloc.body + 6;
  const std::uint32_t items = version < 2 ? get16(heif, at) : get32(heif, at);
  at += version < 2 ? 2 : 4;
  for (std::uint32_t i = 0; i < items; ++i) {
    const std::uint32_t item = version < 2 ? get16(heif, at) : get32(heif, at);
    at += version < 2 ? 2 : 4;
    // The method is stepped over; the offsets below are taken as positions in the file.
    if (version >= 1) at += 2;  // construction method
    at += 2;                    // data reference
    const std::uint64_t base = get_sized(heif, at, base_size);
    at += base_size;
    const std::uint32_t extents = get16(heif, at);
    at += 2;
    for (std::uint32_t e = 0; e < extents; ++e) {
      at += index_size;
      const std::uint64_t offset = get_sized(heif, at, offset_size);
      at += offset_size;
      const std::uint64_t length = get_sized(heif, at, length_size);
      at += length_size;
      if (item == tile_id) {
        if (base + offset + length > heif.size()) throw std::runtime_error("tile outside the file");
        // The extents of an item are joined in their listed order.
        tile.coded.insert(tile.coded.end(), heif.begin() + static_cast<std::ptrdiff_t>(base + offset),
                          heif.begin() + static_cast<std::ptrdiff_t>(base + offset + length));
      }
    }
  }
  if (tile.configuration.empty() || tile.coded.empty() || tile.width == 0) {
    throw std::runtime_error("the tile's configuration, data or size is missing");
  }
  return tile;
}

PictureBytes heif_grid(const HeifTile& tile, const HeifGridOptions& options) {
  // Items: 1 the primary grid, 2 the thumbnail grid (if any), then the tiles of each, then the
  // extra items. Every tile names the one coded tile in the media data.
  const std::uint32_t primary_tiles = options.columns * options.rows;
  const std::uint32_t thumbnail_tiles = options.thumbnail_tiles * options.thumbnail_tiles;
  const bool thumbnail = options.thumbnail_tiles > 0;
  const std::uint32_t first_tile = thumbnail ? 3 : 2;
  const std::uint32_t tile_items = primary_tiles + thumbnail_tiles + options.extra_items;
  // With a 2 by 2 grid, a 1 by 1 thumbnail and no extras, first_tile is 3 and there are 5 tile
  // items, so the ids run from 1 to 7: 3 to 6 for the primary grid, 7 for the thumbnail.
  const std::uint32_t item_count = first_tile - 1 + tile_items;
  if (item_count > 0xFFFF) throw std::runtime_error("too many items for 16-bit ids");

  const auto grid_data = [](std::uint32_t columns, std::uint32_t rows, std::uint32_t width, std::uint32_t height) {
    // Rows and columns are stored less one in a byte each, so 1 to 256 can be expressed. The flag
    // 1 announces 32-bit sizes.
    PictureBytes data = {0, 1, static_cast<std::uint8_t>(rows - 1), static_cast<std::uint8_t>(columns - 1)};
    put32(data, width);
    put32(data, height);
    return data;
  };
  // A zero option means the size the tiles cover; other values can disagree with the tiles.
  const std::uint32_t width = options.width ? options.width : options.columns * tile.width;
  const std::uint32_t height = options.height ? options.height : options.rows * tile.height;
  const std::uint32_t thumbnail_side = options.thumbnail_tiles * tile.width;
  PictureBytes idat = grid_data(options.columns, options.rows, width, height);
  const std::size_t thumbnail_grid_at = idat.size();
  if (thumbnail)
    append(idat, grid_data(options.thumbnail_tiles, options.thumbnail_tiles, thumbnail_side, thumbnail_side));

  // The length of the result must not depend on media_offset, or the two-pass layout at the end
  // would point to the wrong place.
  const auto build_meta = [&](std::uint32_t media_offset) {
    PictureBytes hdlr(4, 0);
    put_text(hdlr, "pict");
    hdlr.insert(hdlr.end(), 13, 0);
    PictureBytes pitm;
    put16(pitm, 1);

    PictureBytes infos;
    put16(infos, item_count);
    const auto info = [&](std::uint32_t id, std::string_view type, bool hidden) {
      PictureBytes body;
      put16(body, id);
      put16(body, 0);
      put_text(body, type);
      body.push_back(0);
      append(infos, full_box("infe", 2, hidden ? 1 : 0, body));
    };
    info(1, "grid", false);
    if (thumbnail) info(2, "grid", false);
    for (std::uint32_t id = first_tile; id <= item_count; ++id) info(id, "hvc1", true);

    // 0x44 declares 4-byte offsets and lengths, 0x00 no base offset and no extent index. The
    // matching box is written as version 1, which has the construction method.
    PictureBytes locations = {0x44, 0x00};
    put16(locations, item_count);
    const auto location = [&](std::uint32_t id, std::uint16_t method, std::uint32_t offset, std::uint32_t length) {
      put16(locations, id);
      put16(locations, method);
      put16(locations, 0);
      put16(locations, 1);
      put32(locations, offset);
      put32(locations, length);
    };
    // Method 1 counts the offset within idat, where the grid descriptions lie; method 0, used for
    // the tiles, counts from the start of the file.
    location(1, 1, 0, static_cast<std::uint32_t>(thumbnail_grid_at));
    if (thumbnail) {
      location(2, 1, static_cast<std::uint32_t>(thumbnail_grid_at),
               static_cast<std::uint32_t>(idat.size() - thumbnail_grid_at));
    }
    for (std::uint32_t id = first_tile; id <= item_count; ++id) {
      location(id, 0, media_offset, static_cast<std::uint32_t>(tile.coded.size()));
    }

    PictureBytes references;
    const auto reference = [&](std::string_view type, std::uint32_t from, std::uint32_t first, std::uint32_t count) {
      PictureBytes body;
      put16(body, from);
      put16(body, count);
      for (std::uint32_t i = 0; i < count; ++i) put16(body, first + i);
      append(references, box(type, body));
    };
    // Consecutive ids suffice because the tiles are all alike. Extra items come after both ranges
    // and so belong to neither grid.
    reference("dimg", 1, first_tile, primary_tiles);
    if (thumbnail) {
      reference("dimg", 2, first_tile + primary_tiles, thumbnail_tiles);
      reference("thmb", 2, 1, 1);
    }

    const auto ispe = [](std::uint32_t w, std::uint32_t h) {
      PictureBytes body;
      put32(body, w);
      put32(body, h);
      return full_box("ispe", 0, 0, body);
    };
    // The order here fixes the property numbers used below: 1 configuration, 2 tile size, 3 full
    // size, 4 thumbnail size. The configuration must therefore be exactly one complete box.
    PictureBytes ipco = tile.configuration;
    append(ipco, ispe(tile.width, tile.height));
    append(ipco, ispe(width, height));
    append(ipco, ispe(thumbnail_side, thumbnail_side));
    PictureBytes ipma;
    put32(ipma, item_count);
    for (std::uint32_t id = 1; id <= item_count; ++id) {
      put16(ipma, id);
      if (id == 1) {
        ipma.insert(ipma.end(), {1, 0x03});
      } else if (thumbnail && id == 2) {
        ipma.insert(ipma.end(), {1, 0x04});
      } else {
        // Two properties, the configuration marked as essential (0x80 + 1) and the tile size.
        ipma.insert(ipma.end(), {2, 0x81, 0x02});
      }
    }
    PictureBytes iprp = box("ipco", ipco);
    append(iprp, full_box("ipma", 0, 0, ipma));

    PictureBytes body = full_box("hdlr", 0, 0, hdlr);
    append(body, full_box("pitm", 0, 0, pitm));
    append(body, full_box("iinf", 0, 0, infos));
    append(body, full_box("iloc", 1, 0, locations));
    append(body, full_box("iref", 0, 0, references));
    append(body, box("idat", idat));
    append(body, box("iprp", iprp));
    return full_box("meta", 0, 0, body);
  };

  PictureBytes ftyp;
  put_text(ftyp, "heic");
  put32(ftyp, 0);
  put_text(ftyp, "mif1heic");
  PictureBytes out = box("ftyp", ftyp);
  // The offsets' fields have a fixed size: the second build has the length of the first.
  const std::size_t meta_size = build_meta(0).size();
  // The tile data begins after ftyp (24 bytes), meta and the 8-byte mdat header: a meta of 500
  // bytes gives offset 532.
  append(out, build_meta(static_cast<std::uint32_t>(out.size() + meta_size + 8)));
  append(out, box("mdat", tile.coded));
  return out;
}

// Returns width, then height. It walks the segments from just after the start marker and gives
// nothing if a segment doesn't begin with 0xFF or no C0, C1 or C2 frame header turns up.
std::optional<std::pair<std::uint32_t, std::uint32_t>> jpeg_frame_size(const PictureBytes& jpeg) {
  for (std::size_t at = 2; at + 9 < jpeg.size();) {
    if (jpeg[at] != 0xFF) return std::nullopt;
    const std::uint8_t marker = jpeg[at + 1];
    if (marker == 0xC0 || marker == 0xC1 || marker == 0xC2) {
      return std::pair{get16(jpeg, at + 7), get16(jpeg, at + 5)};
    }
    // The stored length includes itself, so only the two marker bytes are added.
    at += 2 + get16(jpeg, at + 2);
  }
  return std::nullopt;
}

PictureBytes read_picture(const std::filesystem::path& path) {
  // Binary mode keeps the bytes unchanged on platforms that translate line ends.
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::filesystem::path test_picture(const std::string& name) { return std::filesystem::path(VLM_TEST_PICTURES) / name; }

}  // namespace vlm::testing
