// Real pictures from public test sets (pictures/README.md) in a backup, asked for through the real
// dispatcher in vlm-invoke as the page asks: a camera photo under each EXIF orientation against the
// upright picture, a wide-gamut photo against an independent colour-managed reference, transparent
// HEIF pictures, a HEIF photo whose own thumbnail is smaller than a bubble, a video shorter than
// the poster's seek point.

#include <gtest/gtest.h>

// jpeglib.h expects FILE and size_t to be declared already.
#include <cstdio>
// clang-format off
#include <jpeglib.h>
// clang-format on
#include <libheif/heif.h>
#include <openssl/evp.h>
#include <png.h>

#include <array>
#include <cmath>
#include <map>

#include "messages/heif_jpeg.hpp"
#include "messages/message_list.hpp"
#include "messages_test_support.hpp"
#include "platform/process.hpp"
#include "support/invoke_session.hpp"

namespace vlm::messages {
namespace {

using namespace testing;
using namespace std::chrono_literals;

const fs::path pictures = VLM_PICTURES;
constexpr std::string_view folder = "~/Library/SMS/Attachments/r1/01/AT1/";

struct Decoded {
  int width = 0;
  int height = 0;
  int channels = 0;
  std::vector<std::uint8_t> samples;
};

// libjpeg's own decode of the stored file at `eighths`/8 of its size, as stored (no tag applied).
Decoded decode_jpeg(const Bytes& jpeg, unsigned eighths = 8) {
  jpeg_decompress_struct info{};
  jpeg_error_mgr errors{};
  info.err = jpeg_std_error(&errors);
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
  jpeg_read_header(&info, TRUE);
  info.scale_num = eighths;
  info.scale_denom = 8;
  info.out_color_space = JCS_RGB;
  jpeg_start_decompress(&info);
  Decoded out{static_cast<int>(info.output_width), static_cast<int>(info.output_height), 3, {}};
  out.samples.resize(static_cast<std::size_t>(out.width) * out.height * 3);
  while (info.output_scanline < info.output_height) {
    JSAMPROW row = out.samples.data() + static_cast<std::size_t>(info.output_scanline) * out.width * 3;
    jpeg_read_scanlines(&info, &row, 1);
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  return out;
}

Decoded decode_png(const Bytes& png) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return {};
  image.format = PNG_FORMAT_RGBA;
  Decoded out{static_cast<int>(image.width), static_cast<int>(image.height), 4, {}};
  out.samples.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.samples.data(), 0, nullptr)) return {};
  return out;
}

// The MIME type and bytes of a data URL (its Base64 read by OpenSSL).
std::pair<std::string, Bytes> split_url(const std::string& url) {
  const auto semicolon = url.find(";base64,");
  if (!url.starts_with("data:") || semicolon == std::string::npos) return {};
  const std::string_view text = std::string_view(url).substr(semicolon + 8);
  Bytes bytes(text.size() / 4 * 3);
  const int length =
      EVP_DecodeBlock(bytes.data(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (length < 0) return {};
  const auto padding =
      static_cast<std::size_t>(std::count(text.end() - std::min<std::size_t>(2, text.size()), text.end(), '='));
  bytes.resize(static_cast<std::size_t>(length) - padding);
  return {url.substr(5, semicolon - 5), std::move(bytes)};
}

Decoded decode_url(const std::string& url) {
  const auto [mime, bytes] = split_url(url);
  if (mime == "image/jpeg") return decode_jpeg(bytes);
  if (mime == "image/png") return decode_png(bytes);
  return {};
}

// The mean difference of the colour samples of two pictures of one size, in levels of 255.
double mean_difference(const Decoded& a, const Decoded& b) {
  if (a.width != b.width || a.height != b.height || a.width == 0) return 255;
  double sum = 0;
  const std::size_t pixels = static_cast<std::size_t>(a.width) * a.height;
  for (std::size_t i = 0; i < pixels; ++i) {
    for (int c = 0; c < 3; ++c) sum += std::abs(a.samples[i * a.channels + c] - b.samples[i * b.channels + c]);
  }
  return sum / (3.0 * pixels);
}

// Mean HSV saturation, the figure the dullness of an unmanaged wide-gamut photo shows in.
double mean_saturation(const Decoded& picture) {
  double sum = 0;
  const std::size_t pixels = static_cast<std::size_t>(picture.width) * picture.height;
  for (std::size_t i = 0; i < pixels; ++i) {
    const std::uint8_t* p = picture.samples.data() + i * picture.channels;
    const int high = std::max({p[0], p[1], p[2]});
    const int low = std::min({p[0], p[1], p[2]});
    sum += high == 0 ? 0 : static_cast<double>(high - low) / high;
  }
  return sum / static_cast<double>(pixels);
}

// --- an independent colour-managed reference: matrix and curve, as the source profile states them ---

using Matrix = std::array<std::array<double, 3>, 3>;

Matrix multiply(const Matrix& a, const Matrix& b) {
  Matrix out{};
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      for (int k = 0; k < 3; ++k) out[i][j] += a[i][k] * b[k][j];
    }
  }
  return out;
}

Matrix inverse(const Matrix& m) {
  const double det = m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
                     m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
                     m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
  Matrix out{};
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      const int r0 = (j + 1) % 3, r1 = (j + 2) % 3, c0 = (i + 1) % 3, c1 = (i + 2) % 3;
      out[i][j] = (m[r0][c0] * m[r1][c1] - m[r0][c1] * m[r1][c0]) / det;
    }
  }
  return out;
}

// Linear RGB to XYZ for primaries and a white point given in CIE xy.
Matrix rgb_to_xyz(const std::array<std::pair<double, double>, 4>& xy) {
  Matrix primaries{};
  for (int c = 0; c < 3; ++c) {
    const auto [x, y] = xy[c];
    primaries[0][c] = x / y;
    primaries[1][c] = 1;
    primaries[2][c] = (1 - x - y) / y;
  }
  const auto [wx, wy] = xy[3];
  const std::array<double, 3> white = {wx / wy, 1, (1 - wx - wy) / wy};
  const Matrix inv = inverse(primaries);
  Matrix out = primaries;
  for (int c = 0; c < 3; ++c) {
    const double scale = inv[c][0] * white[0] + inv[c][1] * white[1] + inv[c][2] * white[2];
    for (int r = 0; r < 3; ++r) out[r][c] *= scale;
  }
  return out;
}

double srgb_encode(double linear) {
  linear = std::clamp(linear, 0.0, 1.0);
  return linear <= 0.0031308 ? 12.92 * linear : 1.055 * std::pow(linear, 1 / 2.4) - 0.055;
}

double srgb_decode(double encoded) {
  return encoded <= 0.04045 ? encoded / 12.92 : std::pow((encoded + 0.055) / 1.055, 2.4);
}

// P3 primaries with a D65 white (DCI-P3 D65 and Display P3 share them) to sRGB; `curve` turns a
// stored sample into linear light: a pure 2.2 power for the test set's profile, the sRGB curve for
// Display P3.
Decoded p3_reference(
    const Decoded& source, double (*curve)(double) = [](double v) { return std::pow(v, 2.2); }) {
  const Matrix p3 = rgb_to_xyz({{{0.680, 0.320}, {0.265, 0.690}, {0.150, 0.060}, {0.3127, 0.3290}}});
  const Matrix srgb = rgb_to_xyz({{{0.640, 0.330}, {0.300, 0.600}, {0.150, 0.060}, {0.3127, 0.3290}}});
  const Matrix to_srgb = multiply(inverse(srgb), p3);
  Decoded out = source;
  for (std::size_t i = 0; i + 2 < source.samples.size(); i += 3) {
    std::array<double, 3> linear{};
    for (int c = 0; c < 3; ++c) linear[c] = curve(source.samples[i + c] / 255.0);
    for (int r = 0; r < 3; ++r) {
      const double value = to_srgb[r][0] * linear[0] + to_srgb[r][1] * linear[1] + to_srgb[r][2] * linear[2];
      out.samples[i + r] = static_cast<std::uint8_t>(std::lround(srgb_encode(value) * 255));
    }
  }
  return out;
}

Decoded mirrored(const Decoded& picture) {
  Decoded out = picture;
  for (int y = 0; y < picture.height; ++y) {
    for (int x = 0; x < picture.width; ++x) {
      for (int c = 0; c < 3; ++c) {
        out.samples[(static_cast<std::size_t>(y) * picture.width + x) * 3 + c] =
            picture.samples[(static_cast<std::size_t>(y) * picture.width + picture.width - 1 - x) * 3 + c];
      }
    }
  }
  return out;
}

class RealPictures : public ::testing::Test {
 protected:
  fs::path scratch(const std::string& name) { return sandbox.root() / name; }

  // A program from the search path, to its end; true when it exits with 0.
  static bool run_quietly(const std::vector<std::string>& argv) {
    const auto exit = platform::run_process(argv, {.timeout = 60s});
    return exit && exit->success();
  }

  Sandbox sandbox;
};

TEST_F(RealPictures, ReachThePageAsThePhoneShowsThem) {
  // A sticker as a phone keeps one: an opaque shape on a transparent ground, made into HEIC.
  const fs::path sticker_png = scratch("sticker.png");
  const fs::path sticker_heic = scratch("sticker.heic");
  ASSERT_TRUE(run_quietly({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                           "color=c=red:size=1000x1000,format=rgba,geq=r='r(X,Y)':a='255*lt(hypot(X-500,Y-500),300)'",
                           "-frames:v", "1", sticker_png.string()}));
  ASSERT_TRUE(run_quietly({"heif-enc", "-q", "80", sticker_png.string(), "-o", sticker_heic.string()}));
  const fs::path clip = scratch("short.mp4");
  ASSERT_TRUE(run_quietly({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                           "testsrc=size=320x240:rate=30:duration=0.9", "-c:v", "mpeg4", clip.string()}));

  std::vector<fixtures::SmsAttachment> attachments;
  const auto add = [&](const std::string& name, const char* mime, const fs::path& file) {
    attachments.push_back({std::string(folder) + name, mime, read_bytes(file)});
  };
  for (int tag = 0; tag <= 8; ++tag) {
    add("Landscape_" + std::to_string(tag) + ".jpg", "image/jpeg",
        pictures / ("Landscape_" + std::to_string(tag) + ".jpg"));
  }
  add("P3-sRGB-red.jpg", "image/jpeg", pictures / "P3-sRGB-red.jpg");
  add("C052.heic", "image/heic", pictures / "C052.heic");
  add("MIAF002.heic", "image/heic", pictures / "MIAF002.heic");
  add("sticker.heic", "image/heic", sticker_heic);
  add("short.mp4", "video/mp4", clip);

  auto description = phone_messages(SmsGeneration::ios18);
  fixtures::SmsMessage message;
  message.id = 50;
  message.text = "\ufffc";
  message.date = base_date + 7200;
  message.chats = {group_chat};
  message.attachments = attachments;
  description.messages.push_back(message);
  const fs::path dir = write_backup_of(sandbox, description);
  std::map<std::string, std::string> paths;
  auto listed = load_messages(open_phone_backup(dir), group_chat);
  ASSERT_TRUE(listed) << listed.error();
  for (const auto& each : *listed) {
    for (const auto& attachment : each.attachments) {
      if (attachment.filename && attachment.path) {
        paths[fs::path(*attachment.filename).filename().string()] = *attachment.path;
      }
    }
  }

  std::vector<std::pair<std::string, Json>> requests;
  std::vector<std::string> asked;
  const auto ask = [&](const std::string& command, const std::string& name) {
    requests.push_back({command, Json{{"udid", std::string(udid)}, {"path", paths.at(name)}, {"mime", nullptr}}});
    asked.push_back(command + " " + name);
  };
  for (int tag = 0; tag <= 8; ++tag) ask("attachment_thumbnail", "Landscape_" + std::to_string(tag) + ".jpg");
  for (const char* name : {"P3-sRGB-red.jpg", "C052.heic", "MIAF002.heic", "sticker.heic"}) {
    ask("attachment_thumbnail", name);
  }
  ask("read_attachment", "C052.heic");
  ask("read_attachment", "sticker.heic");
  ask("video_thumbnail", "short.mp4");
  const auto run =
      vlm::testing::invoke_lines(VLM_INVOKE, sandbox.root(), vlm::testing::request_lines(requests), {.timeout = 120s});
  ASSERT_TRUE(run) << run.error().message;
  ASSERT_EQ(run->answers.size(), requests.size());
  std::map<std::string, std::string> answer;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    ASSERT_EQ(run->answers[i]["ok"], true) << asked[i] << ": " << run->answers[i].dump().substr(0, 300);
    answer[asked[i]] = run->answers[i]["value"].get<std::string>();
  }

  // Each tag against the upright picture (the set's untagged file, decoded here as stored, at the
  // bubble's half size); the unturned picture would be far off.
  const Decoded upright = decode_jpeg(read_bytes(pictures / "Landscape_0.jpg"), 4);
  ASSERT_EQ(std::pair(upright.width, upright.height), std::pair(450, 300));
  EXPECT_GT(mean_difference(upright, mirrored(upright)), 20.0) << "the picture must tell its sides apart";
  double worst = 0;
  for (int tag = 0; tag <= 8; ++tag) {
    SCOPED_TRACE("orientation " + std::to_string(tag));
    const std::string url = answer.at("attachment_thumbnail Landscape_" + std::to_string(tag) + ".jpg");
    EXPECT_TRUE(url.starts_with("data:image/jpeg;base64,"));
    const Decoded drawn = decode_url(url);
    EXPECT_EQ(std::pair(drawn.width, drawn.height), std::pair(450, 300));
    const double difference = mean_difference(drawn, upright);
    EXPECT_LT(difference, 10.0);
    worst = std::max(worst, difference);
  }
  std::printf("EXIF orientations: at most %.2f levels from the upright picture (mirrored: %.2f)\n", worst,
              mean_difference(upright, mirrored(upright)));

  // The wide-gamut photo: its colours as a colour-managed viewer shows them, not as its numbers.
  {
    const Decoded source = decode_jpeg(read_bytes(pictures / "P3-sRGB-red.jpg"), 4);
    const Decoded reference = p3_reference(source);
    const Decoded drawn = decode_url(answer.at("attachment_thumbnail P3-sRGB-red.jpg"));
    const double difference = mean_difference(drawn, reference);
    EXPECT_LT(difference, 3.0);
    EXPECT_GT(mean_difference(source, reference), 15.0) << "the profile must matter to this picture";
    std::printf(
        "P3 photo: %.2f levels from the reference (as stored: %.2f); mean saturation %.3f as stored, %.3f "
        "drawn, %.3f in the reference\n",
        difference, mean_difference(source, reference), mean_saturation(source), mean_saturation(drawn),
        mean_saturation(reference));
  }

  // Transparent HEIF pictures stay transparent: the conformance file's alpha ramp, and the sticker's
  // ground, in the bubble and in the viewer.
  {
    const auto [mime, png] = split_url(answer.at("read_attachment C052.heic"));
    EXPECT_EQ(mime, "image/png");
    const Decoded full = decode_png(png);
    const fs::path converted = scratch("C052.png");
    ASSERT_TRUE(run_quietly({"heif-convert", (pictures / "C052.heic").string(), converted.string()}));
    const Decoded expected = decode_png(read_bytes(converted));
    ASSERT_EQ(std::pair(full.width, full.height), std::pair(expected.width, expected.height));
    std::size_t alpha_differs = 0;
    for (std::size_t i = 3; i < full.samples.size(); i += 4) alpha_differs += full.samples[i] != expected.samples[i];
    EXPECT_EQ(alpha_differs, 0u);
    const Decoded drawn = decode_url(answer.at("attachment_thumbnail C052.heic"));
    EXPECT_EQ(drawn.channels, 4);
    EXPECT_EQ(std::pair(drawn.width, drawn.height), std::pair(432, 243));
    const auto alpha_at = [&drawn](int x) {
      return drawn.samples[(static_cast<std::size_t>(120) * drawn.width + x) * 4 + 3];
    };
    EXPECT_NEAR(alpha_at(0), expected.samples[(static_cast<std::size_t>(360) * expected.width) * 4 + 3], 2);
    EXPECT_NEAR(alpha_at(431), expected.samples[(static_cast<std::size_t>(360) * expected.width + 1279) * 4 + 3], 2);
  }
  for (const char* command : {"attachment_thumbnail", "read_attachment"}) {
    SCOPED_TRACE(command);
    const auto [mime, png] = split_url(answer.at(std::string(command) + " sticker.heic"));
    EXPECT_EQ(mime, "image/png");
    const Decoded sticker = decode_png(png);
    ASSERT_GT(sticker.width, 0);
    const auto pixel = [&sticker](int x, int y) {
      return sticker.samples.data() + (static_cast<std::size_t>(y) * sticker.width + x) * 4;
    };
    EXPECT_EQ(pixel(0, 0)[3], 0) << "the ground is transparent, not a black box";
    const std::uint8_t* centre = pixel(sticker.width / 2, sticker.height / 2);
    EXPECT_EQ(centre[3], 255);
    EXPECT_GT(centre[0], 200);
    EXPECT_LT(centre[1], 60);
  }

  // A 2048-pixel photo whose own thumbnail is 160: reduced from the photo, not drawn enlarged.
  const Decoded square = decode_url(answer.at("attachment_thumbnail MIAF002.heic"));
  EXPECT_EQ(std::pair(square.width, square.height), std::pair(432, 432));

  // A video of 0.9 s has a poster: its first frame.
  const auto [poster_mime, poster] = split_url(answer.at("video_thumbnail short.mp4"));
  EXPECT_EQ(poster_mime, "image/png");
  const Decoded frame = decode_png(poster);
  EXPECT_EQ(std::pair(frame.width, frame.height), std::pair(640, 480));
}

// A 64 by 64 HEIF picture of one colour that describes its colours by primaries (an nclx `colr`
// box) rather than by an ICC profile, as encoders other than a phone's write it. libheif writes it:
// heif-enc leaves the box out for an old decoder's sake.
Bytes heif_with_primaries(const fs::path& at, std::uint16_t primaries, std::array<std::uint8_t, 3> colour) {
  heif_context* context = heif_context_alloc();
  heif_image* image = nullptr;
  heif_image_create(64, 64, heif_colorspace_RGB, heif_chroma_interleaved_RGB, &image);
  heif_image_add_plane(image, heif_channel_interleaved, 64, 64, 8);
  int stride = 0;
  std::uint8_t* plane = heif_image_get_plane(image, heif_channel_interleaved, &stride);
  for (int y = 0; y < 64; ++y) {
    for (int x = 0; x < 64; ++x) std::copy(colour.begin(), colour.end(), plane + y * stride + x * 3);
  }
  heif_color_profile_nclx* nclx = heif_nclx_color_profile_alloc();
  heif_nclx_color_profile_set_color_primaries(nclx, primaries);
  heif_nclx_color_profile_set_transfer_characteristics(nclx, heif_transfer_characteristic_IEC_61966_2_1);
  heif_nclx_color_profile_set_matrix_coefficients(nclx, heif_matrix_coefficients_ITU_R_BT_601_6);
  nclx->full_range_flag = 1;
  heif_image_set_nclx_color_profile(image, nclx);
  heif_encoder* encoder = nullptr;
  heif_context_get_encoder_for_format(context, heif_compression_HEVC, &encoder);
  heif_encoder_set_lossy_quality(encoder, 95);
  heif_encoding_options* options = heif_encoding_options_alloc();
  options->macOS_compatibility_workaround_no_nclx_profile = 0;
  options->output_nclx_profile = nclx;
  const heif_error encoded = heif_context_encode_image(context, image, encoder, options, nullptr);
  const heif_error written = heif_context_write_to_file(context, at.c_str());
  heif_encoding_options_free(options);
  heif_encoder_release(encoder);
  heif_nclx_color_profile_free(nclx);
  heif_image_release(image);
  heif_context_free(context);
  if (encoded.code != heif_error_Ok || written.code != heif_error_Ok) throw std::runtime_error("no HEIF written");
  return read_bytes(at);
}

// Display P3 is converted; BT.709 is sRGB already.
TEST_F(RealPictures, HeifColoursGivenByPrimariesComeOutInSrgb) {
  const std::array<std::uint8_t, 3> red = {0xC8, 0x3C, 0x28};
  Decoded stored{64, 64, 3, {}};
  for (int i = 0; i < 64 * 64; ++i) stored.samples.insert(stored.samples.end(), red.begin(), red.end());
  const Decoded managed = p3_reference(stored, srgb_decode);
  ASSERT_GT(mean_difference(stored, managed), 8.0) << "the primaries must matter to this colour";
  const struct {
    std::uint16_t primaries;
    const Decoded& expected;
  } cases[] = {{heif_color_primaries_SMPTE_EG_432_1, managed}, {heif_color_primaries_ITU_R_BT_709_5, stored}};
  for (const auto& c : cases) {
    SCOPED_TRACE("colour primaries " + std::to_string(c.primaries));
    const Bytes heic = heif_with_primaries(scratch("red-" + std::to_string(c.primaries) + ".heic"), c.primaries, red);
    auto picture = heif_to_picture(heic);
    ASSERT_TRUE(picture) << picture.error();
    EXPECT_EQ(picture->mime, "image/jpeg");
    EXPECT_LT(mean_difference(decode_jpeg(picture->bytes), c.expected), 3.0);
  }
}

}  // namespace
}  // namespace vlm::messages
