// checksums.json: the streaming record reader against the strict whole-document reader, which
// must accept and refuse the same texts and read the same digests; a record written back reads as
// itself.
#include <string>

#include "archive_ops/create_archive.hpp"
#include "fuzz_check.hpp"
#include "util/json.hpp"

namespace {

// checksums.json by the document tree: `algo` a string, `files` an object of strings, other
// members skipped.
std::optional<vlm::archive::Checksums> by_document(std::string_view text) {
  const auto document = vlm::util::parse_json(text);
  if (!document || !document->is_object()) return std::nullopt;
  const auto algo = document->find("algo");
  const auto files = document->find("files");
  if (algo == document->end() || !algo->is_string() || files == document->end() || !files->is_object()) {
    return std::nullopt;
  }
  vlm::archive::Checksums checksums;
  checksums.algo = algo->get<std::string>();
  for (const auto& [path, digest] : files->items()) {
    if (!digest.is_string()) return std::nullopt;
    checksums.files.emplace(path, digest.get<std::string>());
  }
  return checksums;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vlm;
  const std::string_view text = fuzz::text_of(data, size);
  const auto streamed = archive::parse_checksums(text);
  const auto whole = by_document(text);
  VLM_FUZZ_CHECK(streamed.has_value() == whole.has_value());
  if (streamed) {
    VLM_FUZZ_CHECK(*streamed == *whole);
    const auto again = archive::parse_checksums(archive::encode_checksums(*streamed));
    VLM_FUZZ_CHECK(again.has_value() && *again == *streamed);
  }
  return 0;
}
