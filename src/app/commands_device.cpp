// Commands of the device link and backup engine.

#include "app/command_table.hpp"
#include "device/backup_control.hpp"
#include "device/backup_run.hpp"
#include "device/discovery.hpp"
#include "device/encryption.hpp"
#include "device/engine.hpp"
#include "device/lockdown.hpp"
#include "device/space.hpp"
#include "device/unfinished_backup.hpp"
#include "platform/folders.hpp"

namespace vlm::app {

namespace {

Outcome list_devices(const Invocation&) {
  auto devices = device::list_devices();
  if (!devices) return fail(std::move(devices.error()));
  // Starting from an explicit array makes the answer an empty list when no device is found; a
  // default Json would be null.
  Json out = Json::array();
  for (const auto& item : *devices) out.push_back(device::to_json(item));
  return out;
}

Outcome pairing_state(const Invocation& invocation) {
  VLM_ARG(udid, invocation.args.text("udid"));
  return Json(device::pairing_state(udid));
}

Outcome get_wifi_backups(const Invocation& invocation) {
  VLM_ARG(udid, invocation.args.text("udid"));
  return to_outcome(device::get_wifi_backups(udid));
}

Outcome set_wifi_backups(const Invocation& invocation) {
  VLM_ARG(udid, invocation.args.text("udid"));
  VLM_ARG(enable, invocation.args.boolean("enable"));
  return to_outcome(device::set_wifi_backups(udid, enable));
}

Outcome get_backup_encryption(const Invocation& invocation) {
  VLM_ARG(udid, invocation.args.text("udid"));
  return to_outcome(device::get_backup_encryption(udid));
}

// The password is decoded whatever enable says, so a call that turns encryption off must also
// carry one that decodes as text.
Outcome set_backup_encryption(const Invocation& invocation) {
  VLM_ARG(udid, invocation.args.text("udid"));
  VLM_ARG(enable, invocation.args.boolean("enable"));
  VLM_ARG(password, invocation.args.text("password"));
  return to_outcome(device::set_backup_encryption(invocation.app, udid, enable, password));
}

Outcome estimate_backup_space(const Invocation& invocation) {
  VLM_ARG(udid, invocation.args.text("udid"));
  auto estimate = device::estimate_backup_space(invocation.app, udid);
  // A failed estimate is not reported as an error: its reason is dropped and the page gets null,
  // which it has to read as "no estimate".
  if (!estimate) return Json(nullptr);
  return device::to_json(*estimate);
}

// Runs a whole backup and answers with its result record. A udid that does not decode is answered
// before the try block, with the text error of VLM_ARG; from there on each failure is a record
// built by device::to_json.
Outcome run_backup(const Invocation& invocation) {
  VLM_ARG(udid, invocation.args.text("udid"));
  // The backup run fails with a record, not a text: whatever it throws is one too.
  try {
    device::BackupRunOptions options;
    // The same folder that take_unfinished_backup reads, so a mark left there by this run can be
    // found by a later start of the application. Changing one without the other breaks that link.
    options.mark_folder = platform::app_config_dir();
    auto result = device::run_backup(invocation.app, udid, options);
    // Wrapped in std::unexpected directly, because fail would turn the error into a plain text and
    // lose the record's fields.
    if (!result) return std::unexpected(device::to_json(result.error()));
    return device::to_json(*result);
  } catch (const std::exception& error) {
    // Exceptions are folded into the same record shape under the code "Unknown", so the page needs
    // no separate case for them. The catch-all below has no message to pass on and uses a fixed
    // one.
    return std::unexpected(device::to_json(device::new_backup_error("Unknown", error.what(), true)));
  } catch (...) {
    return std::unexpected(device::to_json(device::new_backup_error("Unknown", "Backup failed.", true)));
  }
}

// Only passes the request on and answers null at once; the answer does not tell whether a backup
// was running. The outcome of the backup itself comes from the run_backup call.
Outcome cancel_backup(const Invocation& invocation) {
  device::cancel_backup(invocation.app);
  return Json(nullptr);
}

// The backup that an earlier run of the application left unfinished, told once.
Outcome take_unfinished_backup(const Invocation&) {
  const auto config = platform::app_config_dir();
  // Without a configuration folder there is no place to look for a mark, so the answer is the same
  // null as when no backup was left unfinished.
  if (!config) return Json(nullptr);
  const auto mark = device::take_unfinished_backup(*config);
  if (!mark) return Json(nullptr);
  Json out = Json::object();
  out["udid"] = mark->udid;
  out["started_ms"] = mark->started_ms;
  // The key is present in both cases: an unknown stop time is written as null, so the page can
  // read the same three fields each time.
  out["stopped_ms"] = mark->stopped_ms ? Json(*mark->stopped_ms) : Json(nullptr);
  return out;
}

Outcome install_apple_driver(const Invocation&) { return to_outcome(device::ensure_apple_driver()); }

Outcome apple_driver_present(const Invocation&) { return Json(device::apple_device_support_present()); }

// Cancelling is immediate so that it does not have to wait for a free worker while run_backup is
// busy with its long work.
constexpr CommandEntry commands[] = {
    // The device-tool commands wait on their children (and on the lockdown lock): on the blocking
    // pool they hold none of the task workers.
    {"list_devices", ExecutionClass::task_blocking, list_devices},
    {"pairing_state", ExecutionClass::task_blocking, pairing_state},
    {"get_wifi_backups", ExecutionClass::task_blocking, get_wifi_backups},
    {"set_wifi_backups", ExecutionClass::task_blocking, set_wifi_backups},
    {"get_backup_encryption", ExecutionClass::task_blocking, get_backup_encryption},
    {"set_backup_encryption", ExecutionClass::task_blocking, set_backup_encryption},
    {"run_backup", ExecutionClass::task_blocking, run_backup},
    {"cancel_backup", ExecutionClass::immediate, cancel_backup},
    {"take_unfinished_backup", ExecutionClass::task_blocking, take_unfinished_backup},
    {"install_apple_driver", ExecutionClass::task, install_apple_driver},
    {"apple_driver_present", ExecutionClass::immediate, apple_driver_present},
    {"estimate_backup_space", ExecutionClass::task_blocking, estimate_backup_space},
};

}  // namespace

std::span<const CommandEntry> device_commands() { return commands; }

}  // namespace vlm::app
