#pragma once
// Window geometry kept across runs in .window-state.json (the application's configuration
// folder): one member per window label, for the windows that keep their geometry. Visibility is
// written but never restored: when the main window shows is the splash hand-over's decision.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <gtk/gtk.h>

#include "util/json.hpp"

namespace vlm::gtk_host {

inline constexpr std::string_view window_state_file_name = ".window-state.json";

struct WindowGeometry {
  int width = 0;
  int height = 0;
  int x = 0;
  int y = 0;
  int prev_x = 0;
  int prev_y = 0;
  bool maximized = false;
  bool visible = false;
  bool decorated = true;
  bool fullscreen = false;
  // The page's zoom level; written only when it is not 1, so an unzoomed window's member keeps
  // exactly the fields above.
  double zoom = 1.0;
};

// The zoom levels the zoom keys step through, and the step from `current` in `direction` (+1 in,
// -1 out); a level between two steps goes to the next one that way.
inline constexpr double zoom_levels[] = {0.5, 0.67, 0.75, 0.8, 0.9, 1.0, 1.1, 1.25, 1.5, 1.75, 2.0, 2.5, 3.0};
double next_zoom_level(double current, int direction);

Json geometry_to_json(const WindowGeometry& geometry);
std::optional<WindowGeometry> geometry_from_json(const Json& value);

// The geometry saved for `label`, or nothing (no file, unreadable, or no such member).
std::optional<WindowGeometry> load_window_geometry(const std::filesystem::path& file, std::string_view label);

// Replaces the member `label` and keeps the others.
std::expected<void, std::string> save_window_geometry(const std::filesystem::path& file, std::string_view label,
                                                      const WindowGeometry& geometry);

// Follows one window's size, position and state so that its geometry can be saved at any time,
// its normal-state size and position included while it is maximized or full screen.
class GeometryTracker {
 public:
  explicit GeometryTracker(GtkWindow* window);
  GeometryTracker(const GeometryTracker&) = delete;
  GeometryTracker& operator=(const GeometryTracker&) = delete;
  ~GeometryTracker();

  // Applies saved geometry to a window that is not shown yet.
  void restore(const WindowGeometry& geometry);
  WindowGeometry current() const;
  // False while the window has neither been shown nor given saved geometry: its position is then
  // the window manager's to choose, and nothing is worth saving.
  bool known() const { return known_; }

 private:
  static gboolean on_configure(GtkWidget* widget, GdkEvent* event, gpointer self);
  static gboolean on_state(GtkWidget* widget, GdkEventWindowState* event, gpointer self);
  void record_normal_geometry();

  GtkWindow* window_;
  gulong configure_handler_ = 0;
  gulong state_handler_ = 0;
  WindowGeometry normal_;
  bool maximized_ = false;
  bool fullscreen_ = false;
  bool known_ = false;
};

}  // namespace vlm::gtk_host
