#pragma once
// The process's own start: the console modes or the windowed application.

#include <filesystem>
#include <string_view>

#include "app/windowed.hpp"

namespace vlm::app {

// Asked before a quit cuts a backup or an archive build short.
inline constexpr std::string_view quit_during_backup_text = "A backup of this iPhone is running. Quit and stop it?";
inline constexpr std::string_view keep_running_label = "Keep Running";
inline constexpr std::string_view stop_and_quit_label = "Stop and Quit";

enum class RunMode { install_driver, self_test, windowed };

RunMode select_run_mode(int argc, char** argv);

// The five shared state objects, created and registered in their fixed order.
std::shared_ptr<host::StateRegistry> create_state_objects();

// Returns the process exit code. `windowed_host` is null in builds without a desktop host.
int run(int argc, char** argv, WindowedHost windowed_host);

// The self-test mode: report lines, file and exit code.
int run_self_test_mode();

int run_driver_install_mode();

std::filesystem::path self_test_report_path();

}  // namespace vlm::app
