/*
 * Turns the stored groups into a bundle entry and folds a bundle's groups back into the stored
 * list. The merge parses the entry first and then works inside update_groups, so matching and
 * saving form one change. MergeTargets picks the stored group an incoming one joins and keeps the
 * sets that stop duplicate list values. Its lookups mirror the group vector by index, so during a
 * merge groups may only be added through it.
 */
#include "groups/bundle_groups.hpp"

#include <algorithm>
#include <cstddef>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "groups/groups_file.hpp"
#include "util/text.hpp"

namespace vlm::groups {

namespace {

// Bytes outside A-Z pass through unchanged, so the parts of a multi-byte UTF-8 character are never
// altered.
char fold_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Builds the lookup key for names: " Work " and "WORK" both become "work".
std::string folded_name(std::string_view name) {
  std::string folded(util::trim(name));
  std::ranges::transform(folded, folded.begin(), fold_ascii);
  return folded;
}

// The set of what a list holds, so a bundle's many handles join it in linear time. It holds
// copies: the list's strings move whenever the group list grows.
class SeenValues {
 public:
  explicit SeenValues(const std::vector<std::string>& list) : seen_(list.begin(), list.end()) {}
  // The insert tells whether the value is new, so set and list grow together; a value pushed to
  // the list by another route would be missed here.
  void append_unique(std::vector<std::string>& list, const std::string& value) {
    if (seen_.insert(value).second) list.push_back(value);
  }

 private:
  std::unordered_set<std::string> seen_;
};

struct SeenLists {
  SeenValues handles;
  SeenValues group_guids;
  SeenValues device_udids;
};

// The local groups by id and by folded name, first one first, so each incoming group finds its
// target without a scan; groups appended from the bundle become targets for later ones too.
class MergeTargets {
 public:
  explicit MergeTargets(std::vector<Group>& groups) : groups_(groups) {
    for (std::size_t index = 0; index < groups_.size(); ++index) note(index);
  }

  std::optional<std::size_t> find(const Group& incoming) const {
    if (const auto by_id = by_id_.find(incoming.id); by_id != by_id_.end()) return by_id->second;
    if (const auto by_name = by_name_.find(folded_name(incoming.name)); by_name != by_name_.end()) {
      return by_name->second;
    }
    return std::nullopt;
  }

  void append(const Group& incoming) {
    groups_.push_back(incoming);
    note(groups_.size() - 1);
  }

  // Builds the sets on the first match of a group and reuses them later. They are keyed by index,
  // which stays valid when the vector reallocates.
  SeenLists& seen_in(std::size_t index) {
    auto found = seen_.find(index);
    if (found == seen_.end()) {
      const Group& group = groups_[index];
      found = seen_
                  .emplace(index, SeenLists{SeenValues(group.handles), SeenValues(group.group_guids),
                                            SeenValues(group.device_udids)})
                  .first;
    }
    return found->second;
  }

 private:
  void note(std::size_t index) {
    // try_emplace leaves an existing entry alone, which makes the first of two equal ids or names
    // the target.
    by_id_.try_emplace(groups_[index].id, index);
    by_name_.try_emplace(folded_name(groups_[index].name), index);
  }

  std::vector<Group>& groups_;
  std::unordered_map<std::string, std::size_t> by_id_;
  std::unordered_map<std::string, std::size_t> by_name_;
  std::unordered_map<std::size_t, SeenLists> seen_;
};

}  // namespace

// Must agree with comparing two folded_name results, since the merge looks names up through that
// key.
bool bundle_names_match(std::string_view local, std::string_view incoming) {
  const std::string_view a = util::trim(local);
  const std::string_view b = util::trim(incoming);
  if (a.size() != b.size()) return false;
  return std::ranges::equal(a, b, [](char x, char y) { return fold_ascii(x) == fold_ascii(y); });
}

std::optional<std::string> export_groups_json(const host::AppHandle& app) {
  auto groups = load_groups(app);
  // load_groups also returns an empty list when loading fails, so both cases yield no entry.
  if (groups.empty()) return std::nullopt;
  auto bytes = encode_groups_file(GroupsFile{std::move(groups)});
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

std::expected<std::uint64_t, std::string> merge_bundle_groups(const host::AppHandle& app, std::string_view bytes) {
  auto bundle = parse_groups_file(bytes);
  if (!bundle) return std::unexpected("Bundle's groups.json is invalid: " + bundle.error());
  std::uint64_t appended = 0;
  auto saved = update_groups(app, [&](std::vector<Group>& groups) -> std::expected<void, std::string> {
    MergeTargets targets(groups);
    for (const Group& incoming : bundle->groups) {
      const auto target = targets.find(incoming);
      if (!target) {
        targets.append(incoming);
        ++appended;
        continue;
      }
      // This reference holds only for the current pass, because a later append may reallocate the
      // vector.
      Group& local = groups[*target];
      SeenLists& seen = targets.seen_in(*target);
      for (const auto& handle : incoming.handles) seen.handles.append_unique(local.handles, handle);
      for (const auto& guid : incoming.group_guids) seen.group_guids.append_unique(local.group_guids, guid);
      for (const auto& udid : incoming.device_udids) seen.device_udids.append_unique(local.device_udids, udid);
    }
    return {};
  });
  if (!saved) return std::unexpected(saved.error());
  return appended;
}

}  // namespace vlm::groups
