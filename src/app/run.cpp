#include "app/run.hpp"

#include <pthread.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <fmt/core.h>

#include "app/dispatcher.hpp"
#include "app/menu.hpp"
#include "app/splash.hpp"
#include "app/state.hpp"
#include "archive/leftovers.hpp"
#include "archive/partial_writes.hpp"
#include "archive_ops/create_archive.hpp"
#include "archive_ops/unfinished_runs.hpp"
#include "backup/backup_keys.hpp"
#include "backup/work_dir.hpp"
#include "device/backup_control.hpp"
#include "device/backup_run.hpp"
#include "device/device_watch.hpp"
#include "device/engine.hpp"
#include "device/unfinished_backup.hpp"
#include "messages/picture_handout.hpp"
#include "messages/search_cache.hpp"
#include "platform/folders.hpp"
#include "platform/single_instance.hpp"
#include "util/atomic_file.hpp"
#include "util/runtime.hpp"
#include "verified_export/verified_package.hpp"

namespace vlm::app {

namespace {

bool has_argument(int argc, char** argv, std::string_view wanted) {
  for (int i = 0; i < argc; ++i) {
    if (argv[i] != nullptr && wanted == argv[i]) return true;
  }
  return false;
}

std::int64_t unix_now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// SIGINT, then SIGTERM after its grace, then SIGKILL after its own, and the partial files removed.
constexpr std::chrono::seconds quit_stop_limit{30};

// Test builds may put the splash's fallback out of reach, so that a window shown at all was shown by the
// page's own hand-over, however slowly a loaded machine starts the page.
std::chrono::steady_clock::duration splash_fallback() {
  if (!VLM_UPDATE_TEST_OVERRIDES) return splash_fallback_time;
  const char* value = std::getenv("VELMARINTH_SPLASH_FALLBACK_MS");
  if (value == nullptr || value[0] == '\0') return splash_fallback_time;
  char* end = nullptr;
  const long long milliseconds = std::strtoll(value, &end, 10);
  if (*end != '\0' || milliseconds <= 0) return splash_fallback_time;
  return std::chrono::milliseconds(milliseconds);
}

void write_all(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

}  // namespace

std::shared_ptr<host::StateRegistry> create_state_objects() {
  auto states = std::make_shared<host::StateRegistry>();
  states->manage(std::make_shared<AiControl>());
  states->manage(std::make_shared<LaunchedAt>());
  states->manage(std::make_shared<device::BackupControl>());
  states->manage(std::make_shared<PendingUpdate>());
  states->manage(std::make_shared<backup::BackupKeys>());
  states->manage(std::make_shared<messages::HandedPictures>());
  return states;
}

RunMode select_run_mode(int argc, char** argv) {
  if (has_argument(argc, argv, "--install-driver")) return RunMode::install_driver;
  if (has_argument(argc, argv, "--pmd3-selftest")) return RunMode::self_test;
  return RunMode::windowed;
}

std::filesystem::path self_test_report_path() { return platform::temp_dir() / "velmarinth-pmd3-selftest.txt"; }

int run_driver_install_mode() {
  auto runtime = util::Runtime::create();
  if (!runtime) {
    write_all(stderr, fmt::format("driver install: couldn't start async runtime: {}\n", runtime.error()));
    return 2;
  }
  auto outcome = (*runtime)->run_blocking([] { return device::ensure_apple_driver(); });
  if (!outcome) {
    write_all(stderr, fmt::format("Apple USB driver install failed: {}\n", outcome.error()));
    return 1;
  }
  write_all(stdout, fmt::format("Apple USB driver: {}.\n", *outcome));
  (*runtime)->shutdown();
  return 0;
}

int run_self_test_mode() {
  std::string report = "pmd3 self-test\n";
  report += "resolution: " + device::describe_engine_resolution() + "\n";
  std::expected<std::string, std::string> result;
  if (auto runtime = util::Runtime::create()) {
    result = (*runtime)->run_blocking([] { return device::engine_self_test(); });
    (*runtime)->shutdown();
  } else {
    result = std::unexpected("runtime: " + runtime.error());
  }
  report += result ? "result: " + *result + "\n" : "result: FAILED - " + result.error() + "\n";
  const auto path = self_test_report_path();
  // A report that cannot be written still reaches standard output.
  (void)util::write_file_atomic(path, report);
  write_all(stdout, report + "(written to " + path.string() + ")\n");
  return result ? 0 : 1;
}

namespace {

struct ConfigurationThread {
  WindowedStart* start;
};

// The configuration is built on a thread with an 8 MiB stack, which the start waits for.
bool build_configuration_on_large_stack(std::string& error) {
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, 8 * 1024 * 1024);
  pthread_t thread;
  const int created = pthread_create(
      &thread, &attributes, [](void*) -> void* { return nullptr; }, nullptr);
  pthread_attr_destroy(&attributes);
  if (created != 0) {
    error = platform::os_error_text(created);
    return false;
  }
  pthread_join(thread, nullptr);
  return true;
}

}  // namespace

int run(int argc, char** argv, WindowedHost windowed_host) {
  switch (select_run_mode(argc, argv)) {
    case RunMode::install_driver:
      return run_driver_install_mode();
    case RunMode::self_test:
      return run_self_test_mode();
    case RunMode::windowed:
      break;
  }

  // One application per user: a later start hands over before it touches anything of the first's.
  // A start under WebDriver never hands over; it claims when it is the first.
  static std::optional<platform::InstanceClaim> instance;
  if (const auto config = platform::app_config_dir()) {
    const auto later =
        has_argument(argc, argv, "--automation") ? platform::LaterStart::run_beside : platform::LaterStart::hand_over;
    auto claimed = platform::claim_or_hand_over(*config, later);
    if (!claimed) {
      write_all(stderr, claimed.error() + "\n");
      return 1;
    }
    if (!*claimed && later == platform::LaterStart::hand_over) return 0;
    if (*claimed) instance.emplace(std::move(**claimed));
    // The device tool of a backup killed with an earlier run may still write into its live folder:
    // it is ended before anything reads or removes one. Only the instance that holds the claim may,
    // since a run beside it may be the one whose backup is running.
    if (*claimed) (void)device::end_leftover_backup_tool(*config);
  }

  // Decrypted leftovers of earlier runs, in every private temporary folder they may lie in.
  platform::purge_stale_private_temp_dirs();
  backup::purge_decryption_work_dirs();
  messages::tidy_search_cache();
  archive::purge_leftover_build_manifests();
  exporting::purge_leftover_staging_dirs();

  WindowedStart start;
  start.argc = argc;
  start.argv = argv;
  start.setup = [](const host::AppHandle& app) {
    setup_app(app, splash_fallback());
    // Phones plugged in or out, as udev tells them; the page then asks the device tool. Kept for
    // the life of the process (its thread ends with it).
    static device::DeviceWatch* const watch = device::DeviceWatch::start([app] {
                                                app.host().emit(std::string(device::devices_changed_event), "null");
                                              }).release();
    (void)watch;
    // Builds, imports and deletions that killed processes left in the storage locations.
    archive::sweep_storage_leftovers(app);
    // Temporary files of writes a killed run left beside settings, groups and summaries.
    (void)app.runtime().spawn_blocking([app] { archive::sweep_leftover_partial_writes(app); });
    // First backups a killed run left without their file index: never a backup, never listed.
    (void)app.runtime().spawn_blocking([app] { archive::remove_unfinished_first_backups(app); });
  };
  start.build_menu = [] { return build_app_menu(); };
  start.on_menu = [](const host::AppHandle& app, const std::string& id) { handle_menu_event(app, id); };

  start.quit_question = [](const host::AppHandle& app) -> std::optional<std::string> {
    if (!device::work_in_progress(app.state<device::BackupControl>())) return std::nullopt;
    return std::string(quit_during_backup_text);
  };
  start.stop_work = [](const host::AppHandle& app, std::function<void()> stopped) {
    if (const auto config = platform::app_config_dir()) device::mark_backup_stopped(*config, unix_now_ms());
    // Waited for on a thread of its own: the tool is given time to end its session with the phone.
    std::thread([&control = app.state<device::BackupControl>(), stopped = std::move(stopped)] {
      (void)device::stop_for_quit(control, quit_stop_limit);
      stopped();
    }).detach();
  };

  start.states = create_state_objects();
  start.instance = instance ? &*instance : nullptr;

  start.dispatch = [](const host::AppHandle& app, host::CommandCall call) {
    return dispatch_command(app, std::move(call));
  };
  start.serve_page_resource = [](const host::AppHandle& app, std::string_view path,
                                 host::PageResourceResponder respond) {
    messages::serve_handed_picture(app, path, std::move(respond));
  };

  std::string error;
  if (!build_configuration_on_large_stack(error)) {
    write_all(stderr, "unable to create thread with 8MiB stack: " + error + "\n");
    return 101;
  }

  if (windowed_host == nullptr) {
    write_all(stderr, "error while running velmarinth application: this build has no desktop host\n");
    return 101;
  }
  return windowed_host(start);
}

}  // namespace vlm::app
