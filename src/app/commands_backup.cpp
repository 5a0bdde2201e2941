// Commands of backup access: unlocking, the password question and inspection.

#include "app/command_table.hpp"
#include "backup/backup_commands.hpp"

namespace vlm::app {

namespace {

Outcome unlock_backup(const Invocation& invocation) {
  VLM_ARG(udid, invocation.args.text("udid"));
  VLM_ARG(password, invocation.args.text("password"));
  return to_outcome(backup::unlock_backup(invocation.app, udid, password));
}

Outcome backup_needs_password(const Invocation& invocation) {
  VLM_ARG(udid, invocation.args.text("udid"));
  return to_outcome(backup::backup_needs_password(invocation.app, udid));
}

// The inspection is a record with its own to_json, so the error is passed on by hand: to_outcome
// would build the Json straight from the value.
Outcome inspect_backup(const Invocation& invocation) {
  VLM_ARG(udid, invocation.args.text("udid"));
  auto inspection = backup::inspect_backup(invocation.app, udid);
  if (!inspection) return fail(std::move(inspection.error()));
  return backup::to_json(*inspection);
}

// The execution class is part of each command's behaviour: unlocking has long work for the
// blocking pool, while the other two run as ordinary tasks on a worker.
constexpr CommandEntry commands[] = {
    {"unlock_backup", ExecutionClass::task_blocking, unlock_backup},
    {"backup_needs_password", ExecutionClass::task, backup_needs_password},
    {"inspect_backup", ExecutionClass::task, inspect_backup},
};

}  // namespace

std::span<const CommandEntry> backup_commands() { return commands; }

}  // namespace vlm::app
