/*
 * Opens the desktop windows on GTK and WebKitGTK and runs them until the last one has closed.
 * run_windowed prepares the toolkit and the task runtime, then GtkHost::run makes the bridge key,
 * the web context and the windows, in that order, and stays in gtk_main. Page messages enter at
 * on_message, which checks the key, parses the call and passes it to the framework commands or to
 * the application's dispatcher. The window list belongs to the main thread, so requests that may
 * come from elsewhere are posted to the shared MainQueue. The quitting_ flag ties the ways of
 * closing together.
 */
#include "gtk_host/gtk_host.hpp"

#include <glib-unix.h>
#include <openssl/crypto.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "app/dispatcher.hpp"
#include "app/run.hpp"
#include "gtk_host/app_config.hpp"
#include "gtk_host/asset_protocol.hpp"
#include "gtk_host/asset_scope.hpp"
#include "gtk_host/asset_server.hpp"
#include "gtk_host/automation.hpp"
#include "gtk_host/bridge.hpp"
#include "gtk_host/color_scheme.hpp"
#include "gtk_host/compat.hpp"
#include "gtk_host/dialogs.hpp"
#include "gtk_host/events.hpp"
#include "gtk_host/framework_commands.hpp"
#include "gtk_host/gobject_ptr.hpp"
#include "gtk_host/main_queue.hpp"
#include "gtk_host/menu_bar.hpp"
#include "gtk_host/opener.hpp"
#include "gtk_host/printing.hpp"
#include "gtk_host/software_renderer.hpp"
#include "gtk_host/test_mode.hpp"
#include "gtk_host/window_state.hpp"
#include "gtk_host/windows.hpp"
#include "platform/folders.hpp"
#include "util/runtime.hpp"

namespace vlm::gtk_host::embedded {
// The arrays are declared without a bound, so sizeof cannot give their length here. Readers must
// use the separate sizes and not expect a terminating zero.
extern const unsigned char init_script[];
extern const std::size_t init_script_size;
extern const unsigned char window_icon[];
extern const std::size_t window_icon_size;
}  // namespace vlm::gtk_host::embedded

namespace fs = std::filesystem;

namespace vlm::gtk_host {

namespace {

// Exit code for a start that fails: no display, no task runtime, or no bridge key.
constexpr int failed_to_run = 101;

// Matches a whole argument exactly, so a switch written with an attached value is not found. Null
// entries are skipped.
bool has_switch(int argc, char** argv, std::string_view wanted) {
  for (int i = 0; i < argc; ++i) {
    if (argv[i] != nullptr && wanted == argv[i]) return true;
  }
  return false;
}

// Returns a 32 by 32 image whose reference the caller owns, or null when no icon is built in or it
// cannot be decoded; the windows are then made with a null icon.
GdkPixbuf* load_window_icon() {
  if (embedded::window_icon_size == 0) return nullptr;
  GObjectPtr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new());
  ErrorSlot error;
  // Closing the loader finishes the decoding. The || stops at a failed write, so the close is not
  // handed an error slot that is already filled.
  if (!gdk_pixbuf_loader_write(loader.get(), embedded::window_icon, embedded::window_icon_size, error.out()) ||
      !gdk_pixbuf_loader_close(loader.get(), error.out())) {
    return nullptr;
  }
  // This pointer is borrowed from the loader, which is released on return. An image of the right
  // size therefore gets its own reference, while scaling creates a new image; either way the
  // caller receives one reference.
  GdkPixbuf* image = gdk_pixbuf_loader_get_pixbuf(loader.get());
  if (image == nullptr) return nullptr;
  if (gdk_pixbuf_get_width(image) == 32 && gdk_pixbuf_get_height(image) == 32) return GDK_PIXBUF(g_object_ref(image));
  return gdk_pixbuf_scale_simple(image, 32, 32, GDK_INTERP_BILINEAR);
}

// Callbacks given to the toolkit, the queue and the application hold a plain `this`, so the object
// must outlive the main loop and everything that can still call back.
class GtkHost final : public host::Host {
 public:
  GtkHost(app::WindowedStart& start, bool automation)
      : start_(start),
        automation_(automation),
        queue_(std::make_shared<MainQueue>()),
        scope_(std::make_shared<AssetScope>()),
        test_mode_(TestMode::from_environment()),
        opener_(test_mode_.get()),
        dialogs_(test_mode_.get()),
        events_([this](std::uint64_t webview, const std::string& script) { run_script(webview, script); }) {
    // Without a configuration folder the path stays empty, which create_windows and save_geometry
    // both take to mean that geometry is neither restored nor saved.
    if (const auto config = platform::app_config_dir()) window_state_file_ = *config / window_state_file_name;
    window_events_.may_close = [this](std::string_view label) { return may_close(label); };
    window_events_.before_close = [this](std::string_view label) { before_close(label); };
    window_events_.closed = [this](std::string_view label) { closed(label); };
    // A new page in the same view gets the same treatment as a closed view in closed(), although
    // the window and its id stay.
    window_events_.page_replaced = [this](std::uint64_t webview) { events_.drop_webview(webview); };
    window_events_.message = [this](AppWindow& window, JSCValue* body, WebKitScriptMessageReply* reply) {
      on_message(window, body, reply);
    };
    // app_ is set only while run() is active, so a choice made outside that time is ignored.
    menu_actions_.chosen = [this](const std::string& id) {
      if (start_.on_menu && app_ != nullptr) start_.on_menu(*app_, id);
    };
    menu_actions_.predefined = [this](app::PredefinedItem which) { run_predefined(which); };
  }

  // Main thread; blocks in gtk_main. `app` is kept by address until the end of the call, so it
  // must stay alive that long.
  int run(const host::AppHandle& app, util::Runtime& runtime) {
    app_ = &app;
    framework_ = std::make_unique<FrameworkCommands>(events_, dialogs_, opener_, *this, runtime, test_mode_ != nullptr);
    // Made before the windows, because init_script() writes the key into what they load and
    // on_message() checks incoming messages against it.
    auto key = make_bridge_key();
    if (!key) {
      g_printerr("[host] %s\n", key.error().c_str());
      return failed_to_run;
    }
    bridge_key_ = std::move(*key);

    // Stays empty when the server cannot start, and the pages then receive an empty "assetBase".
    std::string asset_base;
    if (auto server = AssetServer::start(scope_, std::string(app_origin))) {
      asset_server_ = std::move(*server);
      asset_base = asset_server_->base_url();
    } else {
      // The pages still work; only files of the asset scope cannot be shown.
      g_printerr("[asset] %s\n", server.error().c_str());
    }
    // Event payloads are JSON text, hence the quotes inside the strings: the payload is "dark"
    // with its quotation marks, not the bare word.
    color_scheme_ = std::make_unique<ColorScheme>(
        [this](bool dark) { events_.deliver("desktop-color-scheme", dark ? "\"dark\"" : "\"light\""); });
    // The windows take the context as a plain pointer, so it must exist first. The setup hook
    // comes after both; window requests it posts wait in the queue until gtk_main runs.
    create_context();
    create_windows(asset_base);
    if (start_.setup) start_.setup(app);
    // A later start of the application asks for this window instead of opening its own.
    if (start_.instance != nullptr) {
      // The callback does nothing but post, so it need not arrive on the main thread. It holds its
      // own share of the queue.
      start_.instance->serve([queue = queue_, this] { queue->post([this] { raise_main_window(); }); });
    }

    // GLib delivers these signals as main loop events and not inside a signal handler, so
    // on_stop_signal may use GTK and take locks.
    g_unix_signal_add(SIGTERM, &GtkHost::on_stop_signal, this);
    g_unix_signal_add(SIGINT, &GtkHost::on_stop_signal, this);
    gtk_main();

    // Windows left when the loop was ended otherwise than by closing the last one.
    while (!windows_.empty()) {
      // Saving comes before erasing because save_geometry finds the window by its label in
      // windows_.
      before_close(windows_.front()->label());
      windows_.erase(windows_.begin());
    }
    asset_server_.reset();
    framework_.reset();
    color_scheme_.reset();
    // Makes the null checks on app_ take effect again, so later menu choices and picture requests
    // do not reach a handle that is about to go.
    app_ = nullptr;
    return 0;
  }

  // --- Host ---

  void show_window(const std::string& label) override {
    // The label is looked up when the job runs, not when it is posted: the window may have closed
    // in between, and an unknown label is then ignored. focus_window and close_window work the
    // same way.
    queue_->post([this, label] {
      if (auto* window = window_by_label(label)) window->show();
    });
  }

  void focus_window(const std::string& label) override {
    queue_->post([this, label] {
      if (auto* window = window_by_label(label)) window->focus();
    });
  }

  void close_window(const std::string& label) override {
    queue_->post([this, label] {
      if (auto* window = window_by_label(label)) window->request_close();
    });
  }

  // Both strings are copied into the job, so the caller may release them at once. Events keep
  // their order relative to answers and window requests in the same queue.
  void emit(const std::string& event, const std::string& payload_json) override {
    queue_->post([this, event, payload_json] { events_.deliver(event, payload_json); });
  }

  // Runs on the caller's thread without waiting behind queued jobs. The scope is the same object
  // the asset server was started with.
  void allow_asset_folder(const fs::path& folder) override { scope_->allow_folder(folder); }

  // Posts even when called on the main thread, unlike on_main(), so the job does not run inside
  // this call and stays behind those already waiting.
  void run_on_main(std::function<void()> job) override { queue_->post(std::move(job)); }

  std::expected<void, std::string> open_url(const std::string& url) override { return opener_.open_url(url); }

  // The installation's data folder beside the executable (<prefix>/share/velmarinth for
  // <prefix>/bin/velmarinth), else the executable's own folder (a build tree).
  std::expected<fs::path, std::string> resource_dir() override {
    const auto executable = platform::executable_dir();
    if (!executable) return std::unexpected(std::string("the executable's folder is not known"));
    std::error_code error;
    // For an executable in /opt/app/bin this gives /opt/app/share/velmarinth. The ".." is resolved
    // in the text alone, without following symbolic links.
    const fs::path installed = (*executable / ".." / "share" / "velmarinth").lexically_normal();
    // With the error argument a folder that cannot be examined counts as absent instead of
    // throwing, and the executable's own folder is returned.
    if (fs::is_directory(installed, error)) return installed;
    return *executable;
  }

  bool desktop_prefers_dark() override {
    // The answer has to be given at once, so it cannot be fetched through the queue; a caller that
    // does not own the main context gets false.
    if (!g_main_context_is_owner(g_main_context_default())) return false;
    return color_scheme_ != nullptr && color_scheme_->desktop_prefers_dark();
  }

  void set_native_color_scheme(std::optional<bool> dark) override {
    on_main([this, dark] {
      if (color_scheme_ != nullptr) color_scheme_->set_native(dark);
    });
  }

  void print_page(const host::WebViewId& webview, std::function<void(std::expected<void, std::string>)> done) override {
    // `done` reports that the dialog call returned, not that anything was printed. It runs on the
    // main thread, possibly before print_page itself returns.
    on_main([this, id = webview.value, done = std::move(done)] {
      auto* window = window_by_webview(id);
      if (window == nullptr) {
        done(std::unexpected(std::string("No web view to print.")));
        return;
      }
      open_print_dialog(window->view(), window->window());
      done({});
    });
  }

  void print_to_pdf(const host::WebViewId& webview, const fs::path& path,
                    std::function<void(std::expected<void, std::string>)> done) override {
    // `mutable` allows the captured callback to be moved onward; in a const lambda it would be
    // copied.
    on_main([this, id = webview.value, path, done = std::move(done)]() mutable {
      // A web view that is gone drops `done`: the command reports the export as interrupted.
      if (auto* window = window_by_webview(id)) print_to_pdf_file(window->view(), path, std::move(done));
    });
  }

 private:
  // Runs the job at once when the calling thread owns the main context, otherwise posts it. A
  // thread owns the context only while it is running it, so before gtk_main a call on the main
  // thread, such as one from the setup hook, is queued too.
  template <typename Job>
  void on_main(Job job) {
    if (g_main_context_is_owner(g_main_context_default())) {
      job();
    } else {
      queue_->post(std::move(job));
    }
  }

  // The pointer is borrowed from windows_ and ends with the window. Callers look it up again after
  // anything that may close one, and must handle null.
  AppWindow* window_by_label(std::string_view label) const {
    for (const auto& window : windows_) {
      if (window->label() == label) return window.get();
    }
    return nullptr;
  }

  // Ids are counted upward and not reused, so a late request for a closed view finds nothing
  // instead of reaching a newer window.
  AppWindow* window_by_webview(std::uint64_t id) const {
    for (const auto& window : windows_) {
      if (window->webview_id() == id) return window.get();
    }
    return nullptr;
  }

  void create_context() {
    GCharPtr data_dir(g_build_filename(g_get_user_data_dir(), std::string(app_identifier).c_str(), nullptr));
    GCharPtr cache_dir(g_build_filename(g_get_user_cache_dir(), std::string(app_identifier).c_str(), nullptr));
    GObjectPtr<WebKitWebsiteDataManager> data(webkit_website_data_manager_new(
        "base-data-directory", data_dir.get(), "base-cache-directory", cache_dir.get(), nullptr));
    // The context keeps its own reference to the data manager, so the local one may be released at
    // the end of this method.
    context_.reset(webkit_web_context_new_with_website_data_manager(data.get()));

    const std::string scheme(app_scheme);
    // `this` is registered without a destroy function, so the host must outlive the context's use
    // of it. Registration has to precede the first page load, which uses this scheme.
    webkit_web_context_register_uri_scheme(context_.get(), scheme.c_str(), on_scheme_request, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_.get());
    // Marking the scheme secure exempts it from mixed-content blocking; marking it CORS-enabled
    // lets cross-origin requests to it be made.
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
    // Nothing is downloaded: a page that leads to a file the view cannot show gets nothing.
    g_signal_connect(context_.get(), "download-started",
                     G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* download) { webkit_download_cancel(download); }),
                     nullptr);
    // The main window does not exist yet at this point, so the callback looks it up each time it
    // is asked and may return null.
    if (automation_) {
      enable_automation(context_.get(), [this]() -> WebKitWebView* {
        auto* main = window_by_label(main_label);
        return main != nullptr ? main->view() : nullptr;
      });
    }
  }

  // The picture route goes to the application, which answers from any thread; the request is
  // finished on the main loop. Everything else is the compiled-in page.
  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self) {
    auto& host = *static_cast<GtkHost*>(self);
    const gchar* raw_path = webkit_uri_scheme_request_get_path(request);
    const std::string_view path = raw_path != nullptr ? raw_path : "";
    if (!path.starts_with(host::picture_route)) {
      serve_app_scheme_request(request, nullptr);
      return;
    }
    if (!host.start_.serve_page_resource || host.app_ == nullptr) {
      // The request is still finished, with a 404, so the page does not wait for an answer that
      // will not come.
      finish_scheme_request(request, host::PageResource{.status = 404, .content_type = "text/plain", .bytes = {}});
      return;
    }
    // WebKit's own reference may end with this handler, but the answer can come later. The added
    // reference is released in the posted job, after the request is finished, so the application
    // must answer exactly once: a second answer would release it twice, and none would leave it
    // held.
    g_object_ref(request);
    auto queue = host.queue_;
    host.start_.serve_page_resource(*host.app_, path, [queue, request](host::PageResource answer) {
      queue->post([request, answer = std::move(answer)]() mutable {
        finish_scheme_request(request, std::move(answer));
        g_object_unref(request);
      });
    });
  }

  // Appends an argument list to the embedded source, giving source({"scheme":...,"key":...});. The
  // source must therefore be an expression that can be called, with no semicolon at its end.
  std::string init_script(const std::string& asset_base) const {
    Json config = Json::object();
    config["scheme"] = app_scheme;
    config["bridge"] = bridge_handler_name;
    config["assetBase"] = asset_base;
    config["key"] = bridge_key_;
    const std::string_view source(reinterpret_cast<const char*>(embedded::init_script), embedded::init_script_size);
    return std::string(source) + "(" + util::to_compact_json(config) + ");";
  }

  // The options hold plain pointers to the context and the icon; `icon` keeps its reference until
  // the loop is done.
  void create_windows(const std::string& asset_base) {
    GObjectPtr<GdkPixbuf> icon(load_window_icon());
    WindowOptions options;
    options.context = context_.get();
    options.icon = icon.get();
    options.init_script = init_script(asset_base);
    for (const auto& config : window_configs()) {
      // One options object serves all windows, so this flag has to be set anew for each, or a
      // window after the main one would inherit it.
      options.controlled_by_automation = automation_ && config.label == main_label;
      // Counting before use makes the first id 1, so 0, the default in FrameworkCaller, does not
      // name a real view.
      auto window = std::make_unique<AppWindow>(config, ++last_webview_id_, options, &window_events_);
      // Only windows that keep their geometry have a tracker.
      if (window->geometry() != nullptr && !window_state_file_.empty()) {
        // Size and zoom are restored before the page loads and the window is shown, so it does not
        // appear with the defaults first.
        if (const auto saved = load_window_geometry(window_state_file_, config.label)) {
          window->geometry()->restore(*saved);
          webkit_web_view_set_zoom_level(window->view(), saved->zoom);
        }
      }
      if (config.label == main_label) {
        add_menu_bar(*window);
        add_zoom_keys(*window);
      }
      // Loading may start before the window is in windows_, because page messages arrive through
      // the main loop, which is not running yet.
      window->load_page();
      if (config.visible) window->show();
      windows_.push_back(std::move(window));
    }
  }

  void add_menu_bar(AppWindow& window) {
    if (!start_.build_menu) return;
    accelerators_.reset(gtk_accel_group_new());
    GtkWidget* menu_bar = build_menu_bar(start_.build_menu(), accelerators_.get(), &menu_actions_);
    gtk_box_pack_start(window.layout(), menu_bar, FALSE, FALSE, 0);
    // Shows the menu bar and its contents but not the window, which stays hidden if its
    // configuration says so.
    gtk_widget_show_all(menu_bar);
    gtk_window_add_accel_group(window.window(), accelerators_.get());
  }

  // Ctrl+plus (or Ctrl+=), Ctrl+minus and Ctrl+0, on the main row and the keypad. Window
  // accelerators see a key before the web view does, so the page cannot swallow them.
  void add_zoom_keys(AppWindow& window) {
    zoom_keys_.reset(gtk_accel_group_new());
    for (const guint key :
         {GDK_KEY_plus, GDK_KEY_equal, GDK_KEY_KP_Add, GDK_KEY_minus, GDK_KEY_KP_Subtract, GDK_KEY_0, GDK_KEY_KP_0}) {
      // A new closure has a floating reference that the accelerator group takes over, so it is not
      // released here.
      GClosure* closure = g_cclosure_new(G_CALLBACK(on_zoom_key), this, nullptr);
      gtk_accel_group_connect(zoom_keys_.get(), key, GDK_CONTROL_MASK, static_cast<GtkAccelFlags>(0), closure);
    }
    gtk_window_add_accel_group(window.window(), zoom_keys_.get());
  }

  // Returning TRUE consumes the key; FALSE, when there is no main window, lets it go on to other
  // handlers.
  static gboolean on_zoom_key(GtkAccelGroup*, GObject*, guint key, GdkModifierType, gpointer self) {
    auto& host = *static_cast<GtkHost*>(self);
    auto* main = host.window_by_label(main_label);
    if (main == nullptr) return FALSE;
    const double current = webkit_web_view_get_zoom_level(main->view());
    // The two keys for 0 match neither test below and so keep this value, which is the reset to
    // normal size.
    double next = 1.0;
    if (key == GDK_KEY_plus || key == GDK_KEY_equal || key == GDK_KEY_KP_Add) next = next_zoom_level(current, +1);
    if (key == GDK_KEY_minus || key == GDK_KEY_KP_Subtract) next = next_zoom_level(current, -1);
    webkit_web_view_set_zoom_level(main->view(), next);
    // Kept at once: the next start shows the same size even if this run does not end by a close.
    host.save_geometry(main_label);
    return TRUE;
  }

  // The main window in front, shown again if it was hidden or minimised.
  void raise_main_window() {
    auto* main = window_by_label(main_label);
    if (main == nullptr) return;
    gtk_window_deiconify(main->window());
    gtk_window_present(main->window());
  }

  void run_predefined(app::PredefinedItem which) {
    auto* main = window_by_label(main_label);
    if (main == nullptr) return;
    // The editing items set a command and reach the call at the end; quit and full screen return
    // on their own. A new item needs a case of one of these kinds, or null would be passed on.
    const char* command = nullptr;
    switch (which) {
      case app::PredefinedItem::cut:
        command = WEBKIT_EDITING_COMMAND_CUT;
        break;
      case app::PredefinedItem::copy:
        command = WEBKIT_EDITING_COMMAND_COPY;
        break;
      case app::PredefinedItem::paste:
        command = WEBKIT_EDITING_COMMAND_PASTE;
        break;
      case app::PredefinedItem::select_all:
        command = WEBKIT_EDITING_COMMAND_SELECT_ALL;
        break;
      case app::PredefinedItem::quit:
        request_quit(true);
        return;
      case app::PredefinedItem::full_screen: {
        // The surface is null until the window is realised, which counts as not full screen.
        // Reading the real state keeps the toggle right when the desktop itself changed the mode.
        GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(main->window()));
        const bool full = surface != nullptr && (gdk_window_get_state(surface) & GDK_WINDOW_STATE_FULLSCREEN) != 0;
        if (full) {
          gtk_window_unfullscreen(main->window());
        } else {
          gtk_window_fullscreen(main->window());
        }
        return;
      }
    }
    webkit_web_view_execute_editing_command(main->view(), command);
  }

  void run_script(std::uint64_t webview, const std::string& script) {
    auto* window = window_by_webview(webview);
    if (window == nullptr) return;
    // No callback is given, so the script's result and its errors are ignored.
    webkit_web_view_evaluate_javascript(window->view(), script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
  }

  // Each path through here answers `reply` itself or hands a responder on. The checks run from
  // cheap to specific: text, key, parsing, then the page's origin.
  void on_message(AppWindow& window, JSCValue* body, WebKitScriptMessageReply* reply) {
    JSCContext* context = jsc_value_get_context(body);
    // Answers without a command name, since none has been parsed yet. It captures by reference and
    // must not outlive this call.
    const auto refuse = [&](const std::string& sentence) {
      make_responder(queue_, reply, context)(error_answer(sentence));
    };
    if (!jsc_value_is_string(body)) {
      refuse("The bridge message is not text.");
      return;
    }
    // The text may carry a password (unlock_backup): it is wiped once parsed.
    GCharPtr text(jsc_value_to_string(body));
    const std::size_t text_size = text ? std::strlen(text.get()) : 0;
    // OPENSSL_cleanse is used because a plain memset just before the memory is freed could be
    // optimised away.
    const auto wipe = [&] {
      if (text) OPENSSL_cleanse(text.get(), text_size);
    };
    const auto call_text = keyed_call(std::string_view(text ? text.get() : "", text_size), bridge_key_);
    if (!call_text) {
      wipe();
      refuse(std::string(unkeyed_call_text));
      return;
    }
    // The copy is wiped only after parsing, because the keyed text may still point into it. Both
    // outcomes of the parse are checked after the wipe, so a malformed message is cleared as well.
    auto message = parse_bridge_message(*call_text);
    wipe();
    if (!message) {
      refuse(message.error());
      return;
    }
    const host::Responder respond = make_responder(queue_, reply, context, message->command);
    const gchar* uri = webkit_web_view_get_uri(window.view());
    // A view without an address counts as remote. Framework commands are still handled for remote
    // pages, with the origin passed along; the application's own commands are refused below.
    const bool local = uri != nullptr && is_app_page(uri);
    if (message->command.starts_with("plugin:")) {
      FrameworkCaller caller;
      caller.webview = window.webview_id();
      caller.window_label = std::string(window.label());
      caller.parent = gtk_widget_get_visible(GTK_WIDGET(window.window())) ? window.window() : nullptr;
      caller.origin = local ? PageOrigin::local : PageOrigin::remote;
      framework_->handle(caller, *message, respond);
      return;
    }
    if (!local) {
      respond(
          error_answer("Command " + message->command + " not allowed: the page is not one of the application's own"));
      return;
    }
    // A copy of its own, because `call` is moved into the dispatcher and the name is still needed
    // for the not-found answer.
    const std::string name = message->command;
    host::CommandCall call;
    call.name = name;
    call.arguments = std::move(message->arguments);
    call.webview = host::WebViewId{window.webview_id(), std::string(window.label())};
    call.respond = respond;
    // A false result must mean that the dispatcher has not answered, since the same responder is
    // then used here.
    if (!start_.dispatch || !start_.dispatch(*app_, std::move(call)))
      respond(error_answer(app::command_not_found_text(name)));
  }

  void before_close(std::string_view label) { save_geometry(label); }

  // Does nothing when the window is gone, has no tracker, or its geometry is not known yet, which
  // leaves an earlier saved state untouched. A failed write is printed and does not hold up the
  // close.
  void save_geometry(std::string_view label) {
    auto* window = window_by_label(label);
    if (window == nullptr || window_state_file_.empty()) return;
    const GeometryTracker* geometry = window->geometry();
    if (geometry == nullptr || !geometry->known()) return;
    WindowGeometry current = geometry->current();
    current.zoom = webkit_web_view_get_zoom_level(window->view());
    if (auto saved = save_window_geometry(window_state_file_, label, current); !saved) {
      g_printerr("[window-state] %s not saved: %s\n", window_state_file_.c_str(), saved.error().c_str());
    }
  }

  void closed(std::string_view label) {
    for (auto it = windows_.begin(); it != windows_.end(); ++it) {
      if ((*it)->label() != label) continue;
      // The id is read from the window, so this must precede the erase. The loop stops afterwards
      // because erasing invalidates the iterator, and `label` is not read again.
      events_.drop_webview((*it)->webview_id());
      windows_.erase(it);
      break;
    }
    if (windows_.empty()) gtk_main_quit();
  }

  // Closing each window saves its geometry; the last one ends the loop.
  void close_all_windows() {
    // Labels are copied first because request_close() can lead to closed(), which erases from
    // windows_ and would break a loop running over it.
    std::vector<std::string> labels;
    for (const auto& window : windows_) labels.emplace_back(window->label());
    for (const auto& label : labels) {
      if (auto* window = window_by_label(label)) window->request_close();
    }
    // Needed when there was no window to begin with: closed() is then not called and nothing else
    // would end the loop.
    if (windows_.empty()) gtk_main_quit();
  }

  // The main window's close, Ctrl+Q and Quit ask first while a backup runs; a log-out or shutdown
  // (SIGTERM) stops it without asking.
  std::optional<std::string> quit_question() const {
    if (!start_.quit_question || app_ == nullptr) return std::nullopt;
    return start_.quit_question(*app_);
  }

  // Only the main window can be held back. With a question pending this returns false and the
  // window stays; accepting it sets quitting_ through stop_and_quit(), so the later close passes
  // the first test.
  bool may_close(std::string_view label) {
    if (label != main_label || quitting_) return true;
    const auto question = quit_question();
    if (!question) return true;
    ask_before_quit(*question);
    return false;
  }

  // With no question the windows close at once. Otherwise `ask` decides between showing the dialog
  // and stopping the work directly.
  void request_quit(bool ask) {
    if (quitting_) return;
    const auto question = quit_question();
    if (!question) {
      // Set before the windows close, so that may_close() lets the main one through without asking
      // again.
      quitting_ = true;
      close_all_windows();
    } else if (ask) {
      ask_before_quit(*question);
    } else {
      stop_and_quit();
    }
  }

  void ask_before_quit(const std::string& question) {
    // One question at a time: a repeated request brings the open dialog forward.
    if (quit_question_ != nullptr) {
      gtk_window_present(GTK_WINDOW(quit_question_));
      return;
    }
    auto* main = window_by_label(main_label);
    GtkWindow* parent =
        main != nullptr && gtk_widget_get_visible(GTK_WIDGET(main->window())) ? main->window() : nullptr;
    // The question goes in as an argument to "%s", so a percent sign in it is shown as it is.
    GtkWidget* box =
        gtk_message_dialog_new(parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                               GTK_MESSAGE_WARNING, GTK_BUTTONS_NONE, "%s", question.c_str());
    std::string title = "Quit ";
    title.append(product_name).append("?");
    gtk_window_set_title(GTK_WINDOW(box), title.c_str());
    // Alt+S and Alt+K press them from the keyboard.
    std::string stop_label = "_";
    stop_label.append(app::stop_and_quit_label);
    std::string keep_label = "_";
    keep_label.append(app::keep_running_label);
    GtkWidget* stop = gtk_button_new_with_mnemonic(stop_label.c_str());
    GtkWidget* keep = gtk_button_new_with_mnemonic(keep_label.c_str());
    gtk_style_context_add_class(gtk_widget_get_style_context(stop), "destructive-action");
    // A button must be able to be the default before the dialog can make it so. Each is shown here
    // because showing the box does not show widgets added by hand.
    for (GtkWidget* button : {stop, keep}) {
      gtk_widget_set_can_default(button, TRUE);
      gtk_widget_show(button);
    }
    gtk_dialog_add_action_widget(GTK_DIALOG(box), stop, GTK_RESPONSE_ACCEPT);
    gtk_dialog_add_action_widget(GTK_DIALOG(box), keep, GTK_RESPONSE_CANCEL);
    // Enter and Escape keep the backup running.
    gtk_dialog_set_default_response(GTK_DIALOG(box), GTK_RESPONSE_CANCEL);
    gtk_widget_grab_focus(keep);
    quit_question_ = box;
    g_signal_connect(box, "response", G_CALLBACK(+[](GtkDialog* dialog, gint response, gpointer self) {
                       auto& host = *static_cast<GtkHost*>(self);
                       // Cleared before the dialog is destroyed, so stop_and_quit() does not
                       // destroy it a second time. Any response but the stop button, including
                       // closing the dialog, leaves the work running.
                       host.quit_question_ = nullptr;
                       gtk_widget_destroy(GTK_WIDGET(dialog));
                       if (response == GTK_RESPONSE_ACCEPT) host.stop_and_quit();
                     }),
                     this);
    gtk_widget_show(box);
  }

  // The windows go at once; the loop ends when the work has stopped (or after the stop's limit).
  void stop_and_quit() {
    if (quitting_) return;
    quitting_ = true;
    // Reached with the dialog still open when a stop signal arrives while the question is waiting.
    if (quit_question_ != nullptr) gtk_widget_destroy(std::exchange(quit_question_, nullptr));
    // The windows are hidden, not closed: closing the last one would end the loop before the work
    // has reported that it stopped.
    for (const auto& window : windows_) {
      save_geometry(window->label());
      gtk_widget_hide(GTK_WIDGET(window->window()));
    }
    if (!start_.stop_work || app_ == nullptr) {
      close_all_windows();
      return;
    }
    // Completion is posted, so the windows are closed on the main thread whichever thread reports
    // it.
    start_.stop_work(*app_, [queue = queue_, this] { queue->post([this] { close_all_windows(); }); });
  }

  static gboolean on_stop_signal(gpointer self) {
    static_cast<GtkHost*>(self)->request_quit(false);
    // Keeps the handler installed, so a second signal during the stop comes here too and is
    // ignored through quitting_.
    return G_SOURCE_CONTINUE;
  }

  // Borrowed from the caller of run_windowed and read throughout the run, so it must outlive the
  // host.
  app::WindowedStart& start_;
  bool automation_;
  std::shared_ptr<MainQueue> queue_;
  std::shared_ptr<AssetScope> scope_;
  std::unique_ptr<TestMode> test_mode_;
  Opener opener_;
  Dialogs dialogs_;
  EventHub events_;
  std::unique_ptr<FrameworkCommands> framework_;
  std::string bridge_key_;
  std::unique_ptr<AssetServer> asset_server_;
  const host::AppHandle* app_ = nullptr;
  GObjectPtr<WebKitWebContext> context_;
  WindowEvents window_events_;
  MenuActions menu_actions_;
  GObjectPtr<GtkAccelGroup> accelerators_;
  GObjectPtr<GtkAccelGroup> zoom_keys_;
  // Declared after the context and the event callbacks, to which the windows were given plain
  // pointers. Members are destroyed in reverse order, so the windows go first.
  std::vector<std::unique_ptr<AppWindow>> windows_;
  std::uint64_t last_webview_id_ = 0;
  fs::path window_state_file_;
  std::unique_ptr<ColorScheme> color_scheme_;
  // Set once and not reset. It makes further quit requests do nothing and lets the main window
  // close without a question.
  bool quitting_ = false;
  GtkWidget* quit_question_ = nullptr;  // the open question before a quit
};

}  // namespace

int run_windowed(app::WindowedStart& start) {
  // The application id names the windows (WM_CLASS on X11, the app id on Wayland), so the desktop
  // matches them with com.velmarinth.app.desktop.
  const std::string identifier(app_identifier);
  g_set_prgname(identifier.c_str());
  // By default GDK uses the program name with a capital first letter as the class, which would not
  // match the desktop file.
  gdk_set_program_class(identifier.c_str());
  g_set_application_name(std::string(product_name).c_str());
  // Read before gtk_init_check, which may remove arguments it recognises from argv.
  const bool automation = has_switch(start.argc, start.argv, automation_switch);
  if (!gtk_init_check(&start.argc, &start.argv)) {
    g_printerr("error while running velmarinth application: the display cannot be opened\n");
    return failed_to_run;
  }
  // Needs the display opened just above, and comes before any web view is created.
  prefer_cpu_rendering_on_software_gl(gdk_display_get_default());
  auto runtime = util::Runtime::create();
  if (!runtime) {
    g_printerr("error while running velmarinth application: the task runtime cannot start: %s\n",
               runtime.error().c_str());
    return failed_to_run;
  }
  // Never joined: a backup or an archive build still running must not hold the process once its
  // last window has closed. Files that must not be seen half-done are written under temporary names.
  auto* kept_runtime = new std::shared_ptr<util::Runtime>(std::move(*runtime));

  // Shared because the application handle receives the host too, and may hand it on to work that
  // runs beyond this function.
  auto host = std::make_shared<GtkHost>(start, automation);
  const host::AppHandle app(host, *kept_runtime, start.states);
  return host->run(app, **kept_runtime);
}

}  // namespace vlm::gtk_host
