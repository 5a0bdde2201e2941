// archive.json: the record reader against the whole-document reader that keeps every key's last
// value, and the record written back reads as itself. The record's depth and size limits are
// tighter than the whole-document reader's, so a refusal at them is not compared.
#include <string>

#include "archive/archive_info.hpp"
#include "fuzz_check.hpp"
#include "util/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vlm;
  const std::string_view text = fuzz::text_of(data, size);
  const auto record = archive::parse_archive_info(text);
  const auto whole = util::parse_json(text, util::DuplicateKeys::last_wins);
  const auto strict = util::parse_json(text);
  if (record) {
    // A record read is a document read, to the same values.
    VLM_FUZZ_CHECK(whole.has_value());
    const auto from_whole = archive::archive_info_from_json(*whole);
    VLM_FUZZ_CHECK(from_whole.has_value() && *from_whole == *record);
    const auto again = archive::parse_archive_info(archive::to_pretty_json(*record));
    VLM_FUZZ_CHECK(again.has_value() && *again == *record);
  } else if (strict && !record.error().starts_with("the document nests deeper") &&
             !record.error().starts_with("the document holds more")) {
    // With no key given twice anywhere, the two readers agree on the refusal too.
    VLM_FUZZ_CHECK(!archive::archive_info_from_json(*strict));
  }
  return 0;
}
