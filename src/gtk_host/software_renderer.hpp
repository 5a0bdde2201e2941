#pragma once
// Mesa's software renderer (llvmpipe: Xvfb, a virtual machine without 3D, most remote desktops)
// runs WebKit's GPU drawing on the processor: each new kind of drawing has its shaders compiled by
// LLVM first (a second or two in the first frames after a start), every frame is composed by all
// cores, and the textures stay in the web process's own memory. There WebKit's CPU rendering draws
// the same page faster and with about half the memory (measured: the first conversation list of a
// start 0.4 s instead of 1.4–2.0 s, scrolling at 17 ms a frame instead of 30, +124 MB kept after a
// photo album instead of +237).

#include <string>
#include <string_view>

#include <gdk/gdk.h>

namespace vlm::gtk_host {

// The display's EGL driver as Mesa names it (EGL_MESA_query_driver: "iris", "radeonsi", "swrast"…);
// empty where EGL does not start or its driver does not say (another vendor's).
std::string egl_driver_name(GdkDisplay* display);

// Mesa's software drivers: "swrast" on an X or Wayland display, "kms_swrast" on a display device
// without acceleration.
bool is_software_driver(std::string_view driver);

// Before the first web view, which starts the web process with this environment: CPU rendering
// where the driver is a software one, unless the environment already says either way.
void prefer_cpu_rendering_on_software_gl(GdkDisplay* display);

}  // namespace vlm::gtk_host
