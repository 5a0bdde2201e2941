/*
 * Finds out which GL driver serves GDK's display and, if it is a software one, sets the
 * environment variable that makes WebKit draw on the CPU. The probe opens the EGL display, asks
 * for the driver's name and closes it again. Any step that fails gives an empty name, which counts
 * as not software and leaves the environment alone.
 */
#include "gtk_host/software_renderer.hpp"

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <gdk/gdkx.h>
#include <glib.h>

#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

namespace vlm::gtk_host {
namespace {

constexpr const char* cpu_rendering_variable = "WEBKIT_SKIA_ENABLE_CPU_RENDERING";

// The EGL display WebKit will draw through: the native display GDK opened.
EGLDisplay egl_display_of(GdkDisplay* display) {
  if (display != nullptr && GDK_IS_X11_DISPLAY(display)) {
    return eglGetPlatformDisplay(EGL_PLATFORM_X11_KHR, gdk_x11_display_get_xdisplay(display), nullptr);
  }
#ifdef GDK_WINDOWING_WAYLAND
  if (display != nullptr && GDK_IS_WAYLAND_DISPLAY(display)) {
    return eglGetPlatformDisplay(EGL_PLATFORM_WAYLAND_KHR, gdk_wayland_display_get_wl_display(display), nullptr);
  }
#endif
  return EGL_NO_DISPLAY;
}

}  // namespace

std::string egl_driver_name(GdkDisplay* display) {
  EGLDisplay egl = egl_display_of(display);
  if (egl == EGL_NO_DISPLAY || eglInitialize(egl, nullptr, nullptr) != EGL_TRUE) return {};
  std::string name;
  const char* extensions = eglQueryString(egl, EGL_EXTENSIONS);
  using DriverName = const char* (*)(EGLDisplay);
  auto driver_name = reinterpret_cast<DriverName>(eglGetProcAddress("eglGetDisplayDriverName"));
  // eglGetProcAddress may return a pointer even for a function the display does not support, so
  // the extension must be listed as well before the call.
  if (extensions != nullptr && std::string_view(extensions).find("EGL_MESA_query_driver") != std::string_view::npos &&
      driver_name != nullptr) {
    const char* found = driver_name(egl);
    // Copied into the string before the display is terminated, since the text belongs to EGL.
    if (found != nullptr) name = found;
  }
  // Nothing of WebKit's has started yet: the display is initialized again when it draws.
  eglTerminate(egl);
  return name;
}

bool is_software_driver(std::string_view driver) { return driver == "swrast" || driver == "kms_swrast"; }

void prefer_cpu_rendering_on_software_gl(GdkDisplay* display) {
  // Any existing value counts as a choice, even an empty one, and skips the probe.
  if (g_getenv(cpu_rendering_variable) != nullptr) return;
  const std::string driver = egl_driver_name(display);
  if (!is_software_driver(driver)) return;
  g_setenv(cpu_rendering_variable, "1", FALSE);
  g_debug("[renderer] the display's GL driver is Mesa's software one (%s): the page is drawn by the processor",
          driver.c_str());
}

}  // namespace vlm::gtk_host
