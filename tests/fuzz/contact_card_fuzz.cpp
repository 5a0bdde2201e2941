// A whole AddressBook.sqlitedb as a backup holds it: the input is the stored file of a plain
// backup whose Manifest.db names it. The handles' names are read, then the cards of the first
// people named; the readers refuse text that is not UTF-8, so every text they give is UTF-8.
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <string>

#include "backup/open_backup.hpp"
#include "backup/work_dir.hpp"
#include "fuzz_check.hpp"
#include "messages/contact_card.hpp"
#include "messages/contacts.hpp"
#include "one_file_backup.hpp"
#include "util/sqlite.hpp"
#include "util/text.hpp"

namespace {

// The name phones give it among a backup's stored files.
constexpr vlm::fuzzing::StoredFile address_book{"31bb7ba8914766d4ba40d6dfb6113c8b614be442", "HomeDomain",
                                                "Library/AddressBook/AddressBook.sqlitedb"};

bool valid(const std::optional<std::string>& text) { return !text || vlm::util::is_valid_utf8(*text); }

bool valid(const std::vector<vlm::messages::LabeledValue>& values) {
  for (const auto& value : values) {
    if (!valid(value.label) || !vlm::util::is_valid_utf8(value.value)) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vlm;
  const auto& made = fuzzing::one_file_backup("contacts", address_book);
  fuzzing::store_input(made, data, size);
  const backup::OpenBackup backup{.dir = made.folder};
  const auto map = messages::load_contact_map(backup);
  if (!map) return 0;
  std::set<std::int64_t> people;
  for (const auto& [handle, person] : *map) {
    VLM_FUZZ_CHECK(util::is_valid_utf8(person.display_name));
    if (people.size() < 4) people.insert(person.id);
  }
  for (const auto id : people) {
    const auto detail = messages::load_contact_detail(backup, id);
    if (!detail) continue;
    VLM_FUZZ_CHECK(util::is_valid_utf8(detail->display_name));
    VLM_FUZZ_CHECK(valid(detail->organization) && valid(detail->job_title) && valid(detail->nickname) &&
                   valid(detail->birthday) && valid(detail->note));
    VLM_FUZZ_CHECK(valid(detail->phones) && valid(detail->emails) && valid(detail->addresses) && valid(detail->other));
  }
  return 0;
}
