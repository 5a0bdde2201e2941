#pragma once
// The hand-over from the splash window to the main window.

#include <chrono>

#include "app/state.hpp"
#include "host/app_handle.hpp"

namespace vlm::app {

inline constexpr std::chrono::seconds minimum_splash_time{5};
inline constexpr std::chrono::seconds splash_fallback_time{15};

// Shows the main window now when 5 s have passed since launch, else at launch + 5 s.
void finish_splash(const host::AppHandle& app, const LaunchedAt& launched);

// Shows and focuses `main`, closes `splashscreen`; missing windows are skipped.
void show_main_window(const host::AppHandle& app);

// The setup hook: starts the 15-second fallback and records the resource folder.
void setup_app(const host::AppHandle& app, std::chrono::steady_clock::duration fallback = splash_fallback_time);

}  // namespace vlm::app
