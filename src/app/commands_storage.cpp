// Commands of archive and storage management.

#include "app/command_table.hpp"
#include "archive/locations.hpp"
#include "archive_ops/archive_listing.hpp"
#include "archive_ops/bundle_export.hpp"
#include "archive_ops/bundle_import.hpp"
#include "archive_ops/create_archive.hpp"
#include "archive_ops/delete_archive.hpp"
#include "archive_ops/verify_archive.hpp"
#include "device/backup_control.hpp"
#include "groups/bundle_groups.hpp"
#include "util/text.hpp"

namespace vlm::app {

namespace {

// Like the other handlers that change something, this reads its arguments by the keys the page
// sends, makes one archive call and lets to_outcome carry a failure into the Outcome. The key
// strings are part of the contract with the page, so renaming one breaks its callers.
Outcome add_location(const Invocation& invocation) {
  VLM_ARG(dir, invocation.args.path("dir"));
  return to_outcome(archive::add_location(invocation.app, dir));
}

// The listings wrap their value straight into Json and have no error branch. If one throws,
// run_handler in the dispatcher answers for it, here with "list_locations failed: " and the
// exception's text.
Outcome list_locations(const Invocation& invocation) { return Json(archive::list_locations(invocation.app)); }

Outcome cloud_sync_hint(const Invocation& invocation) {
  VLM_ARG(dir, invocation.args.path("dir"));
  return Json(archive::cloud_sync_hint(dir));
}

Outcome forget_location(const Invocation& invocation) {
  VLM_ARG(root, invocation.args.path("root"));
  return to_outcome(archive::forget_location(invocation.app, root));
}

Outcome set_storage_dir(const Invocation& invocation) {
  VLM_ARG(dir, invocation.args.path("dir"));
  return to_outcome(archive::set_storage_dir(invocation.app, dir));
}

Outcome get_storage_info(const Invocation& invocation) { return Json(archive::get_storage_info(invocation.app)); }

Outcome set_device_location(const Invocation& invocation) {
  VLM_ARG(udid, invocation.args.text("udid"));
  VLM_ARG(root, invocation.args.path("root"));
  return to_outcome(archive::set_device_location(invocation.app, udid, root));
}

Outcome set_default_location(const Invocation& invocation) {
  VLM_ARG(root, invocation.args.path("root"));
  return to_outcome(archive::set_default_location(invocation.app, root));
}

Outcome clear_device_location(const Invocation& invocation) {
  VLM_ARG(udid, invocation.args.text("udid"));
  return to_outcome(archive::clear_device_location(invocation.app, udid));
}

Outcome list_device_locations(const Invocation& invocation) {
  return Json(archive::list_device_locations(invocation.app));
}

// Registered as a task, so unlike the location listings above it runs on the runtime and not on
// the thread that dispatched the call.
Outcome list_archives(const Invocation& invocation) { return Json(archive::list_archives(invocation.app)); }

Outcome list_known_backups(const Invocation& invocation) { return Json(archive::list_known_backups(invocation.app)); }

Outcome archive_backup(const Invocation& invocation) {
  VLM_ARG(udid, invocation.args.text("udid"));
  // The guard is tied to the same BackupControl that the quit question in run.cpp consults. It
  // must stay a named local: it then lives until archive::archive_backup has returned, whereas an
  // unnamed temporary would end before the work starts.
  const device::WorkInProgress counted(invocation.app.state<device::BackupControl>(),
                                       &device::BackupControl::archive_builds);
  return to_outcome(archive::archive_backup(invocation.app, udid));
}

Outcome verify_archive(const Invocation& invocation) {
  VLM_ARG(id, invocation.args.text("id"));
  return to_outcome(archive::verify_archive(invocation.app, id));
}

Outcome delete_archive(const Invocation& invocation) {
  VLM_ARG(id, invocation.args.text("id"));
  return to_outcome(archive::delete_archive(invocation.app, id));
}

Outcome list_stray_archives(const Invocation& invocation) { return Json(archive::list_stray_archives(invocation.app)); }

// A stray archive is addressed by its location and two folder names, not by an id as in
// delete_archive. The location and the shown names are read as required text, while the handles
// may be left out.
Outcome remove_stray_archive(const Invocation& invocation) {
  VLM_ARG(location, invocation.args.text("location"));
  VLM_ARG(udid, invocation.args.text("udid"));
  VLM_ARG(folder, invocation.args.text("folder"));
  // The listing's handles carry the names' bytes, which the shown names may not (not UTF-8).
  VLM_ARG(udid_handle, invocation.args.optional_text("udid_handle"));
  VLM_ARG(folder_handle, invocation.args.optional_text("folder_handle"));
  // Picks the bytes of one name. Without a handle the shown name is used as it is; with one, only
  // its decoded bytes count. The test is for presence, so an empty handle is still decoded and
  // does not fall back to the shown name.
  const auto name_of = [](const std::optional<std::string>& handle, const std::string& shown) {
    return handle ? util::bytes_of_hex(*handle) : std::optional<std::string>(shown);
  };
  const auto udid_bytes = name_of(udid_handle, udid);
  const auto folder_bytes = name_of(folder_handle, folder);
  // A handle that cannot be decoded ends the call before anything is removed. Falling back to the
  // shown name here could address a different folder from the one listed.
  if (!udid_bytes || !folder_bytes) return fail("That folder is no longer there.");
  return to_outcome(archive::remove_stray_archive(invocation.app, location, *udid_bytes, *folder_bytes));
}

Outcome export_archive(const Invocation& invocation) {
  VLM_ARG(id, invocation.args.text("id"));
  VLM_ARG(dest, invocation.args.path("dest"));
  const host::AppHandle& app = invocation.app;
  // The group JSON is produced only when export_archive calls back for it. The lambda holds a
  // reference to the invocation's app, so it must not be kept or called after this handler
  // returns.
  return to_outcome(archive::export_archive(app, id, dest, [&app] { return groups::export_groups_json(app); }));
}

// The callback gets a view of the group bytes and merges them during the call. The answer comes
// from archive::import_archive alone.
Outcome import_archive(const Invocation& invocation) {
  VLM_ARG(src, invocation.args.path("src"));
  const host::AppHandle& app = invocation.app;
  // An invalid group file or a failed save does not fail the import.
  return to_outcome(archive::import_archive(
      app, src, [&app](std::string_view bytes) { (void)groups::merge_bundle_groups(app, bytes); }));
}

// The execution class decides the thread: immediate handlers finish before dispatch_command
// returns, task goes to the shared workers and task_blocking to the growable pool. Names may have
// at most 32 characters, or building the dispatcher's index terminates the process; the longest
// here has 21. They must also be unique across all tables, since lookup returns the first match.
constexpr CommandEntry commands[] = {
    {"add_location", ExecutionClass::immediate, add_location},
    {"list_locations", ExecutionClass::immediate, list_locations},
    {"cloud_sync_hint", ExecutionClass::immediate, cloud_sync_hint},
    {"forget_location", ExecutionClass::immediate, forget_location},
    {"set_storage_dir", ExecutionClass::immediate, set_storage_dir},
    {"get_storage_info", ExecutionClass::immediate, get_storage_info},
    {"set_device_location", ExecutionClass::immediate, set_device_location},
    {"set_default_location", ExecutionClass::immediate, set_default_location},
    {"clear_device_location", ExecutionClass::immediate, clear_device_location},
    {"list_device_locations", ExecutionClass::immediate, list_device_locations},
    {"list_archives", ExecutionClass::task, list_archives},
    {"list_known_backups", ExecutionClass::task, list_known_backups},
    {"archive_backup", ExecutionClass::task_blocking, archive_backup},
    {"verify_archive", ExecutionClass::task_blocking, verify_archive},
    {"delete_archive", ExecutionClass::task_blocking, delete_archive},
    {"list_stray_archives", ExecutionClass::task, list_stray_archives},
    {"remove_stray_archive", ExecutionClass::task_blocking, remove_stray_archive},
    {"export_archive", ExecutionClass::task_blocking, export_archive},
    {"import_archive", ExecutionClass::task_blocking, import_archive},
};

}  // namespace

// The dispatcher's index keeps pointers to these entries for the life of the process, which holds
// because the array is constexpr at namespace scope and so has static storage.
std::span<const CommandEntry> storage_commands() { return commands; }

}  // namespace vlm::app
