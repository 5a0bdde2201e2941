/*
 * Swaps the splash window for the main one from whichever trigger comes first: the fallback timer
 * started at setup, or finish_splash once the minimum display time is over. The later trigger
 * simply repeats the same window calls.
 */
#include "app/splash.hpp"

#include <system_error>
#include <thread>

#include "host/resource_dir.hpp"

namespace vlm::app {

namespace {

// A timer thread that cannot be started leaves the hand-over to the other trigger.
void after(std::chrono::steady_clock::duration delay, host::AppHandle app) {
  try {
    // The detached thread outlives this call, so it captures copies.
    std::thread([delay, app] {
      std::this_thread::sleep_for(delay);
      show_main_window(app);
    }).detach();
  } catch (const std::system_error&) {
  }
}

}  // namespace

void finish_splash(const host::AppHandle& app, const LaunchedAt& launched) {
  const auto elapsed = std::chrono::steady_clock::now() - launched.instant;
  if (elapsed >= minimum_splash_time) {
    show_main_window(app);
    return;
  }
  // Called 2 s after launch, this waits 3 s.
  after(minimum_splash_time - elapsed, app);
}

void show_main_window(const host::AppHandle& app) {
  app.host().show_window("main");
  app.host().focus_window("main");
  app.host().close_window("splashscreen");
}

void setup_app(const host::AppHandle& app, std::chrono::steady_clock::duration fallback) {
  after(fallback, app);
  auto folder = app.host().resource_dir();
  host::resource_dir_cell().set(folder ? std::optional(*folder) : std::nullopt);
}

}  // namespace vlm::app
