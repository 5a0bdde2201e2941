#pragma once
// Tables of planted-link cases: another local user who can write a shared folder plants a link
// to a folder of the victim's (the test process) where the work under test will write; the work
// must then complete inside its own folder or fail with a clear text, and the link's target must
// stay byte for byte as it was.

#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vlm::testing {

// The victim's folder the planted links point at: a file, and a file in a subfolder.
class VictimFolder {
 public:
  explicit VictimFolder(std::filesystem::path folder);
  const std::filesystem::path& path() const { return folder_; }
  std::filesystem::path file() const { return folder_ / "precious.txt"; }
  // Every entry below the folder: a file's bytes, a link's target, a folder's name.
  std::map<std::string, std::string> snapshot() const;

 private:
  std::filesystem::path folder_;
};

struct PlantedLinkCase {
  std::string what;
  // Plants the link(s), after any setup the case needs.
  std::function<void(const VictimFolder&)> plant;
  // The work under test: nothing, or its error text.
  std::function<std::expected<void, std::string>()> run;
  // When set, the work must be refused with a text starting so; else it must complete and
  // `landed` (when set) checks its result inside the location.
  std::optional<std::string> refusal = std::nullopt;
  std::function<void()> landed = {};
};

// Runs each case against the victim's folder, which must be unchanged after every case.
void run_planted_link_cases(const VictimFolder& victim, const std::vector<PlantedLinkCase>& cases);

}  // namespace vlm::testing
