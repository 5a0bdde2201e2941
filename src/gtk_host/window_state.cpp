/*
 * Keeps a window's size, position and state across runs. GeometryTracker listens to the window's
 * events and remembers its last normal geometry apart from the maximized and fullscreen flags;
 * current combines them for saving, and restore applies a loaded geometry. On disk, one JSON
 * object holds a geometry per window label. Reading is strict about size and position and lenient
 * about the rest, so an incomplete record still restores what it can.
 */
#include "gtk_host/window_state.hpp"

#include <iterator>

#include "util/atomic_file.hpp"

namespace fs = std::filesystem;

namespace vlm::gtk_host {

namespace {

// Leaves out untouched on failure, so callers keep their default. The limit of a million either
// way keeps the narrowing to int lossless and later sums of position and size far from overflow.
bool read_int(const Json& value, const char* key, int& out) {
  const auto found = value.find(key);
  if (found == value.end() || !found->is_number_integer()) return false;
  const auto number = found->get<long long>();
  if (number < -1'000'000 || number > 1'000'000) return false;
  out = static_cast<int>(number);
  return true;
}

bool read_bool(const Json& value, const char* key, bool& out) {
  const auto found = value.find(key);
  if (found == value.end() || !found->is_boolean()) return false;
  out = found->get<bool>();
  return true;
}

// A saved position is used only when the window would still show on a monitor.
bool on_some_monitor(int x, int y, int width, int height) {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return false;
  const int monitors = gdk_display_get_n_monitors(display);
  const GdkRectangle window{x, y, std::max(width, 1), std::max(height, 1)};
  for (int i = 0; i < monitors; ++i) {
    GdkRectangle area{};
    gdk_monitor_get_workarea(gdk_display_get_monitor(display, i), &area);
    GdkRectangle overlap{};
    // At least 50 by 50 pixels must show on a single monitor. With one work area of 1920x1080 at
    // the origin, an 800x600 window at x 1870, y 0 overlaps by 50 and passes; at x 1900 it
    // overlaps by 20 and does not.
    if (gdk_rectangle_intersect(&window, &area, &overlap) && overlap.width >= 50 && overlap.height >= 50) return true;
  }
  return false;
}

bool read_zoom(const Json& value, double& out) {
  const auto found = value.find("zoom");
  if (found == value.end() || !found->is_number()) return false;
  const double zoom = found->get<double>();
  // Written as a negated range so that a NaN would be rejected too. The first and last levels
  // serve as the limits, which relies on zoom_levels being in ascending order.
  if (!(zoom >= zoom_levels[0] && zoom <= zoom_levels[std::size(zoom_levels) - 1])) return false;
  out = zoom;
  return true;
}

}  // namespace

// Gives the nearest level beyond the current one, or the end level when there is none. If the list
// has 1.1, a saved 1.098 stepping up skips it, because 1.1 is not above 1.103, and goes on to the
// next. Any direction that is not positive steps down.
double next_zoom_level(double current, int direction) {
  // Levels closer than this count as the same step (a saved level may have been rounded).
  constexpr double same = 0.005;
  if (direction > 0) {
    for (const double level : zoom_levels)
      if (level > current + same) return level;
    return zoom_levels[std::size(zoom_levels) - 1];
  }
  for (auto it = std::rbegin(zoom_levels); it != std::rend(zoom_levels); ++it)
    if (*it < current - same) return *it;
  return zoom_levels[0];
}

Json geometry_to_json(const WindowGeometry& geometry) {
  Json value = Json::object();
  value["width"] = geometry.width;
  value["height"] = geometry.height;
  value["x"] = geometry.x;
  value["y"] = geometry.y;
  value["prev_x"] = geometry.prev_x;
  value["prev_y"] = geometry.prev_y;
  value["maximized"] = geometry.maximized;
  value["visible"] = geometry.visible;
  value["decorated"] = geometry.decorated;
  value["fullscreen"] = geometry.fullscreen;
  // Left out at the plain 1.0; a record without it keeps the struct's default when read.
  if (geometry.zoom != 1.0) value["zoom"] = geometry.zoom;
  return value;
}

std::optional<WindowGeometry> geometry_from_json(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  WindowGeometry geometry;
  if (!read_int(value, "width", geometry.width) || !read_int(value, "height", geometry.height) ||
      !read_int(value, "x", geometry.x) || !read_int(value, "y", geometry.y)) {
    // Size and x/y are required: without them the whole record is dropped.
    return std::nullopt;
  }
  if (geometry.width <= 0 || geometry.height <= 0) return std::nullopt;
  if (!read_int(value, "prev_x", geometry.prev_x)) geometry.prev_x = geometry.x;
  if (!read_int(value, "prev_y", geometry.prev_y)) geometry.prev_y = geometry.y;
  // Results are ignored on purpose: a missing or mistyped flag or zoom keeps its default.
  read_bool(value, "maximized", geometry.maximized);
  read_bool(value, "visible", geometry.visible);
  read_bool(value, "decorated", geometry.decorated);
  read_bool(value, "fullscreen", geometry.fullscreen);
  read_zoom(value, geometry.zoom);
  return geometry;
}

std::optional<WindowGeometry> load_window_geometry(const fs::path& file, std::string_view label) {
  const auto text = util::read_file(file);
  if (!text) return std::nullopt;
  const auto document = util::parse_json(*text, util::DuplicateKeys::last_wins);
  if (!document || !document->is_object()) return std::nullopt;
  const auto member = document->find(std::string(label));
  if (member == document->end()) return std::nullopt;
  return geometry_from_json(*member);
}

std::expected<void, std::string> save_window_geometry(const fs::path& file, std::string_view label,
                                                      const WindowGeometry& geometry) {
  // The whole document is read and written back with one member replaced, so the records of other
  // labels survive.
  Json document = Json::object();
  if (const auto text = util::read_file(file)) {
    auto existing = util::parse_json(*text, util::DuplicateKeys::last_wins);
    // A damaged file is replaced rather than kept.
    if (existing && existing->is_object()) document = std::move(*existing);
  }
  document[std::string(label)] = geometry_to_json(geometry);
  std::error_code error;
  // The error is not looked at here; the caller gets the result of the write that follows.
  fs::create_directories(file.parent_path(), error);
  return util::write_file_atomic(file, util::to_compact_json(document));
}

// The handlers receive this as a raw pointer, so the tracker must stay at its address until the
// destructor disconnects them, and the window must still exist then.
GeometryTracker::GeometryTracker(GtkWindow* window) : window_(window) {
  configure_handler_ = g_signal_connect(window, "configure-event", G_CALLBACK(on_configure), this);
  state_handler_ = g_signal_connect(window, "window-state-event", G_CALLBACK(on_state), this);
  gtk_window_get_default_size(window, &normal_.width, &normal_.height);
  gtk_window_get_position(window, &normal_.x, &normal_.y);
  normal_.prev_x = normal_.x;
  normal_.prev_y = normal_.y;
}

GeometryTracker::~GeometryTracker() {
  g_signal_handler_disconnect(window_, configure_handler_);
  g_signal_handler_disconnect(window_, state_handler_);
}

void GeometryTracker::restore(const WindowGeometry& geometry) {
  gtk_window_set_default_size(window_, geometry.width, geometry.height);
  // Noted by hand because events are recorded only once the window is mapped; current would
  // otherwise miss the restored size until then.
  normal_.width = geometry.width;
  normal_.height = geometry.height;
  if (on_some_monitor(geometry.x, geometry.y, geometry.width, geometry.height)) {
    gtk_window_move(window_, geometry.x, geometry.y);
    normal_.x = geometry.x;
    normal_.y = geometry.y;
  }
  gtk_window_set_decorated(window_, geometry.decorated);
  known_ = true;
  // Done after size and position are set, so leaving the maximized state has a normal geometry to
  // return to.
  if (geometry.maximized) gtk_window_maximize(window_);
  if (geometry.fullscreen) gtk_window_fullscreen(window_);
}

// While maximized, width and height are still those of the normal window: one last recorded at
// 1000x700 is reported as 1000x700 with maximized set.
WindowGeometry GeometryTracker::current() const {
  WindowGeometry geometry = normal_;
  geometry.maximized = maximized_;
  geometry.fullscreen = fullscreen_;
  geometry.visible = gtk_widget_get_visible(GTK_WIDGET(window_));
  geometry.decorated = gtk_window_get_decorated(window_);
  return geometry;
}

void GeometryTracker::record_normal_geometry() {
  // Sizes seen while maximized, fullscreen or unmapped are not the user's normal ones and must not
  // overwrite them.
  if (maximized_ || fullscreen_ || !gtk_widget_get_mapped(GTK_WIDGET(window_))) return;
  gtk_window_get_size(window_, &normal_.width, &normal_.height);
  gtk_window_get_position(window_, &normal_.x, &normal_.y);
  normal_.prev_x = normal_.x;
  normal_.prev_y = normal_.y;
  known_ = true;
}

gboolean GeometryTracker::on_configure(GtkWidget*, GdkEvent*, gpointer self) {
  static_cast<GeometryTracker*>(self)->record_normal_geometry();
  // FALSE lets the event go on to GTK's other handlers.
  return FALSE;
}

gboolean GeometryTracker::on_state(GtkWidget*, GdkEventWindowState* event, gpointer self) {
  auto& tracker = *static_cast<GeometryTracker*>(self);
  tracker.maximized_ = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  tracker.fullscreen_ = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  return FALSE;
}

}  // namespace vlm::gtk_host
