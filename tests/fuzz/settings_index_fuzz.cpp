// The two files of the configuration folder that the application reads back: settings.json and the
// offline locations' cache archive-index.json (its archive records and known-backup records). Each
// reader either refuses the bytes with a message or reads a record that, written back by the
// application's own writer, reads as itself and writes the same bytes again.
#include "archive/settings.hpp"
#include "archive_ops/archive_listing.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vlm;
  const std::string_view text = fuzz::text_of(data, size);

  if (auto settings = archive::parse_settings(text)) {
    // The older single folder is read for its migration and never written back.
    settings->storage_dir.reset();
    const auto written = archive::encode_settings(*settings);
    VLM_FUZZ_CHECK(written.has_value());
    const auto again = archive::parse_settings(*written);
    VLM_FUZZ_CHECK(again.has_value() && *again == *settings);
    VLM_FUZZ_CHECK(archive::encode_settings(*again) == written);
  } else {
    VLM_FUZZ_CHECK(!settings.error().empty());
  }

  if (const auto index = archive::parse_archive_index(text)) {
    const std::string written = archive::encode_archive_index(*index);
    const auto again = archive::parse_archive_index(written);
    VLM_FUZZ_CHECK(again.has_value() && *again == *index);
    VLM_FUZZ_CHECK(archive::encode_archive_index(*again) == written);
  } else {
    VLM_FUZZ_CHECK(!index.error().empty());
  }
  return 0;
}
