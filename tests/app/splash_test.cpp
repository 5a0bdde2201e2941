// The splash hand-over: when the main window is shown, and what is written to RESOURCE_DIR.

#include <gtest/gtest.h>

#include "app/splash.hpp"
#include "host/resource_dir.hpp"
#include "support/headless_host.hpp"
#include "support/waits.hpp"

namespace vlm::app {
namespace {

using namespace std::chrono_literals;

const std::vector<std::string> hand_over = {"show:main", "focus:main", "close:splashscreen"};

TEST(FinishSplash, AfterTheMinimumShowsAtOnce) {
  auto app = testing::HeadlessApp::create();
  LaunchedAt launched{std::chrono::steady_clock::now() - 7s};
  finish_splash(app.handle, launched);
  EXPECT_EQ(app.host->window_requests(), hand_over);
}

TEST(FinishSplash, BeforeTheMinimumWaitsForTheRest) {
  auto app = testing::HeadlessApp::create();
  // Launched 4.8 s ago: the rest is 200 ms.
  LaunchedAt launched{std::chrono::steady_clock::now() - 4800ms};
  finish_splash(app.handle, launched);
  EXPECT_TRUE(app.host->window_requests().empty()) << "never before 5 s after launch";
  // The hand-over is three requests made one after another: wait for all of them.
  EXPECT_TRUE(vlm::testing::wait_until([&] { return app.host->window_requests().size() >= hand_over.size(); }));
  EXPECT_EQ(app.host->window_requests(), hand_over);
}

TEST(SetupApp, FallbackShowsTheMainWindowAndResourceDirIsWrittenOnce) {
  auto app = testing::HeadlessApp::create();
  setup_app(app.handle, 50ms);
  // The headless host has no resource folder: the cell is written with none.
  EXPECT_EQ(host::resource_dir_cell().state(), host::ResourceDirCell::State::empty);
  host::resource_dir_cell().set(std::filesystem::path("/elsewhere"));
  EXPECT_EQ(host::resource_dir_cell().state(), host::ResourceDirCell::State::empty) << "the first write wins";
  // The hand-over is three requests made one after another: wait for all of them.
  EXPECT_TRUE(vlm::testing::wait_until([&] { return app.host->window_requests().size() >= hand_over.size(); }));
  EXPECT_EQ(app.host->window_requests(), hand_over);
}

}  // namespace
}  // namespace vlm::app
