// embed_assets DIST_DIR OUTPUT_CPP
// Compresses every file of the built page with Brotli (quality 11) and writes the C++ table that
// ui/embed/asset_table.cpp serves from. Each file is decompressed again and compared before it is
// written, so a table that would serve wrong bytes never reaches the build.

#include <brotli/decode.h>
#include <brotli/encode.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct ContentType {
  std::string_view extension;
  std::string_view type;
  BrotliEncoderMode mode;
};

constexpr std::array content_types{
    ContentType{".html", "text/html", BROTLI_MODE_TEXT},
    ContentType{".htm", "text/html", BROTLI_MODE_TEXT},
    ContentType{".js", "text/javascript", BROTLI_MODE_TEXT},
    ContentType{".mjs", "text/javascript", BROTLI_MODE_TEXT},
    ContentType{".css", "text/css", BROTLI_MODE_TEXT},
    ContentType{".json", "application/json", BROTLI_MODE_TEXT},
    ContentType{".map", "application/json", BROTLI_MODE_TEXT},
    ContentType{".webmanifest", "application/manifest+json", BROTLI_MODE_TEXT},
    ContentType{".txt", "text/plain", BROTLI_MODE_TEXT},
    ContentType{".xml", "application/xml", BROTLI_MODE_TEXT},
    ContentType{".svg", "image/svg+xml", BROTLI_MODE_TEXT},
    ContentType{".png", "image/png", BROTLI_MODE_GENERIC},
    ContentType{".jpg", "image/jpeg", BROTLI_MODE_GENERIC},
    ContentType{".jpeg", "image/jpeg", BROTLI_MODE_GENERIC},
    ContentType{".gif", "image/gif", BROTLI_MODE_GENERIC},
    ContentType{".webp", "image/webp", BROTLI_MODE_GENERIC},
    ContentType{".avif", "image/avif", BROTLI_MODE_GENERIC},
    ContentType{".ico", "image/x-icon", BROTLI_MODE_GENERIC},
    ContentType{".woff2", "font/woff2", BROTLI_MODE_FONT},
    ContentType{".woff", "font/woff", BROTLI_MODE_FONT},
    ContentType{".ttf", "font/ttf", BROTLI_MODE_FONT},
    ContentType{".otf", "font/otf", BROTLI_MODE_FONT},
    ContentType{".wasm", "application/wasm", BROTLI_MODE_GENERIC},
};

constexpr ContentType unknown_type{"", "application/octet-stream", BROTLI_MODE_GENERIC};

const ContentType& content_type_of(const fs::path& file) {
  std::string extension = file.extension().string();
  std::ranges::transform(extension, extension.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const auto& known : content_types) {
    if (known.extension == extension) return known;
  }
  return unknown_type;
}

struct Asset {
  std::string path;  // relative, with "/" separators
  const ContentType* type;
  std::vector<std::uint8_t> compressed;
  std::size_t raw_size;
};

std::expected<std::string, std::string> read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::unexpected("cannot open " + file.string());
  std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return std::unexpected("cannot read " + file.string());
  return bytes;
}

std::expected<std::vector<std::uint8_t>, std::string> compress(const std::string& plain, BrotliEncoderMode mode,
                                                               const std::string& name) {
  std::vector<std::uint8_t> out(std::max<std::size_t>(BrotliEncoderMaxCompressedSize(plain.size()), 64));
  std::size_t out_size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, mode, plain.size(),
                             reinterpret_cast<const std::uint8_t*>(plain.data()), &out_size, out.data())) {
    return std::unexpected("Brotli could not compress " + name);
  }
  out.resize(out_size);

  std::string check(plain.size(), '\0');
  std::size_t check_size = check.size();
  if (BrotliDecoderDecompress(out.size(), out.data(), &check_size, reinterpret_cast<std::uint8_t*>(check.data())) !=
          BROTLI_DECODER_RESULT_SUCCESS ||
      check_size != plain.size() || check != plain) {
    return std::unexpected("Brotli round trip changed " + name);
  }
  return out;
}

// A C++ string literal whose bytes are exactly `text`, whatever the file name holds.
std::string literal(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\' || c == '?' || c < 0x20 || c >= 0x7f) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\%03o", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::expected<std::vector<Asset>, std::string> collect(const fs::path& dist) {
  std::error_code error;
  if (!fs::is_directory(dist, error)) return std::unexpected(dist.string() + " is not a folder");
  std::vector<Asset> assets;
  for (auto it = fs::recursive_directory_iterator(dist, error); !error && it != fs::recursive_directory_iterator();
       it.increment(error)) {
    if (!it->is_regular_file(error)) continue;
    const std::string relative = it->path().lexically_relative(dist).generic_string();
    auto plain = read_file(it->path());
    if (!plain) return std::unexpected(plain.error());
    const ContentType& type = content_type_of(it->path());
    auto compressed = compress(*plain, type.mode, relative);
    if (!compressed) return std::unexpected(compressed.error());
    assets.push_back({relative, &type, std::move(*compressed), plain->size()});
  }
  if (error) return std::unexpected("cannot list " + dist.string() + ": " + error.message());
  // find_asset searches the table by binary search over the raw bytes of the paths.
  std::ranges::sort(assets, {}, &Asset::path);
  if (!std::ranges::binary_search(assets, std::string("index.html"), {}, &Asset::path)) {
    return std::unexpected("no index.html in " + dist.string() + ": build the page first");
  }
  return assets;
}

std::string table_source(const std::vector<Asset>& assets) {
  std::ostringstream out;
  out << "// Generated by embed_assets from the built page. Do not edit.\n"
         "#include <iterator>\n\n"
         "#include \"embedded_table.hpp\"\n\n"
         "namespace vlm::assets::detail {\n"
         "namespace {\n\n";
  for (std::size_t i = 0; i < assets.size(); ++i) {
    out << "// " << literal(assets[i].path) << "\n";
    out << "constexpr unsigned char asset_" << i << "[] = {";
    const auto& bytes = assets[i].compressed;
    for (std::size_t b = 0; b < bytes.size(); ++b) {
      out << (b % 20 == 0 ? "\n    " : " ") << static_cast<unsigned>(bytes[b]) << ",";
    }
    out << "\n};\n\n";
  }
  out << "}  // namespace\n\n"
         "extern const EmbeddedAsset embedded_assets[] = {\n";
  for (std::size_t i = 0; i < assets.size(); ++i) {
    out << "    {" << literal(assets[i].path) << ", " << literal(assets[i].type->type) << ", asset_" << i
        << ", sizeof asset_" << i << ", " << assets[i].raw_size << "},\n";
  }
  out << "};\n\n"
         "extern const std::size_t embedded_asset_count = std::size(embedded_assets);\n\n"
         "}  // namespace vlm::assets::detail\n";
  return out.str();
}

// Written beside the target and renamed into place, so a failed run leaves no half table.
std::expected<void, std::string> write_atomically(const fs::path& target, const std::string& text) {
  fs::path temporary = target;
  temporary += ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    if (!out) return std::unexpected("cannot create " + temporary.string());
    out << text;
    out.flush();
    if (!out) return std::unexpected("cannot write " + temporary.string());
  }
  std::error_code error;
  fs::rename(temporary, target, error);
  if (error) return std::unexpected("cannot rename to " + target.string() + ": " + error.message());
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: embed_assets DIST_DIR OUTPUT_CPP\n");
    return 2;
  }
  auto assets = collect(argv[1]);
  if (!assets) {
    std::fprintf(stderr, "[embed_assets] %s\n", assets.error().c_str());
    return 1;
  }
  if (auto written = write_atomically(argv[2], table_source(*assets)); !written) {
    std::fprintf(stderr, "[embed_assets] %s\n", written.error().c_str());
    return 1;
  }
  return 0;
}
