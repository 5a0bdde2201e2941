#pragma once
// The desktop host on GTK 3 and WebKitGTK: the entry the windowed start calls. This header sees
// no toolkit type, so the executable's main can include it.

#include "app/windowed.hpp"

namespace vlm::gtk_host {

// Creates the windows of the configuration, runs the setup hook and the GTK main loop until the
// last window has closed; returns the exit code (101 when the application cannot run).
int run_windowed(app::WindowedStart& start);

}  // namespace vlm::gtk_host
