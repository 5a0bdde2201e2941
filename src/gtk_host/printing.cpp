#include "gtk_host/printing.hpp"

#include <gtk/gtkunixprint.h>

#include <cstring>
#include <memory>
#include <optional>
#include <utility>

#include "app/print.hpp"
#include "gtk_host/gobject_ptr.hpp"

namespace vlm::gtk_host {

namespace {

struct PdfJob {
  PrintDone done;
  std::optional<std::string> failure;
  GObjectPtr<WebKitWebView> view;
  gulong view_destroyed = 0;

  ~PdfJob() { g_signal_handler_disconnect(view.get(), view_destroyed); }
};

// WebKitGTK lays the page out inside the page setup's margins and does not apply the page's
// own @page margin (measured: GTK's 6.35 mm default instead), so the margin the print layout
// asks for is set here, for the dialog and the PDF alike.
constexpr double page_margin_mm = 15.0;

void set_page_margins(WebKitPrintOperation* operation) {
  GObjectPtr<GtkPageSetup> setup(gtk_page_setup_new());
  gtk_page_setup_set_top_margin(setup.get(), page_margin_mm, GTK_UNIT_MM);
  gtk_page_setup_set_bottom_margin(setup.get(), page_margin_mm, GTK_UNIT_MM);
  gtk_page_setup_set_left_margin(setup.get(), page_margin_mm, GTK_UNIT_MM);
  gtk_page_setup_set_right_margin(setup.get(), page_margin_mm, GTK_UNIT_MM);
  webkit_print_operation_set_page_setup(operation, setup.get());
}

}  // namespace

void open_print_dialog(WebKitWebView* view, GtkWindow* parent) {
  struct Request {
    GObjectPtr<WebKitWebView> view;
    GObjectPtr<GtkWindow> parent;
  };
  auto* request = new Request{retain(view), retain(parent)};
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        std::unique_ptr<Request> request(static_cast<Request*>(data));
        GObjectPtr<WebKitPrintOperation> operation(webkit_print_operation_new(request->view.get()));
        set_page_margins(operation.get());
        webkit_print_operation_run_dialog(operation.get(), request->parent.get());
        return G_SOURCE_REMOVE;
      },
      request, nullptr);
}

namespace {

// Searching GTK's printers for the file printer. WebKit finds the printer of its print settings by
// name, and GTK translates the file printer's ("In Datei drucken", "ファイルに出力する"), so the
// printer is recognised by its backend and its name, as this locale spells it, passed on.
struct FilePrinterSearch {
  GObjectPtr<WebKitWebView> view;
  GCharPtr uri;
  PrintDone done;
  std::string printer;
  gulong view_destroyed = 0;

  ~FilePrinterSearch() { g_signal_handler_disconnect(view.get(), view_destroyed); }
};

constexpr const char* file_backend_type = "GtkPrintBackendFile";

void print_with_printer(WebKitWebView* view, const gchar* uri, const std::string& printer, PrintDone done);

}  // namespace

void print_to_pdf_file(WebKitWebView* view, const std::filesystem::path& path, PrintDone done) {
  std::error_code absolute_error;
  const auto absolute = std::filesystem::absolute(path, absolute_error);
  ErrorSlot error;
  GCharPtr uri(absolute_error ? nullptr : g_filename_to_uri(absolute.c_str(), nullptr, error.out()));
  if (!uri) {
    const std::string reason = absolute_error ? absolute_error.message() : error.message();
    done(std::unexpected(
        app::pdf_export_start_failed_text(reason, error ? static_cast<std::uint32_t>(error.get()->code) : 0)));
    return;
  }
  auto* search = new FilePrinterSearch{retain(view), std::move(uri), std::move(done), {}, 0};
  // A web view destroyed while the printers are listed: `done` is dropped, as mid-print.
  search->view_destroyed = g_signal_connect(
      view, "destroy",
      G_CALLBACK(+[](GtkWidget*, gpointer data) { static_cast<FilePrinterSearch*>(data)->done = nullptr; }), search);
  // Listed without waiting (a nested main loop would hold up queued answers and events); the
  // destroy notification runs once the listing has ended, found or not.
  gtk_enumerate_printers(
      +[](GtkPrinter* printer, gpointer data) -> gboolean {
        GtkPrintBackend* backend = gtk_printer_get_backend(printer);
        if (backend == nullptr || std::strcmp(G_OBJECT_TYPE_NAME(backend), file_backend_type) != 0) return FALSE;
        static_cast<FilePrinterSearch*>(data)->printer = gtk_printer_get_name(printer);
        return TRUE;
      },
      search,
      +[](gpointer data) {
        std::unique_ptr<FilePrinterSearch> search(static_cast<FilePrinterSearch*>(data));
        PrintDone done = std::exchange(search->done, nullptr);
        if (!done) return;
        if (search->printer.empty()) {
          done(std::unexpected(app::pdf_export_start_failed_text(
              "GTK has no printer that prints to a file (its file print backend is missing)",
              static_cast<std::uint32_t>(WEBKIT_PRINT_ERROR_PRINTER_NOT_FOUND))));
          return;
        }
        print_with_printer(search->view.get(), search->uri.get(), search->printer, std::move(done));
      },
      FALSE);
}

namespace {

void print_with_printer(WebKitWebView* view, const gchar* uri, const std::string& printer, PrintDone done) {
  GObjectPtr<GtkPrintSettings> settings(gtk_print_settings_new());
  gtk_print_settings_set_printer(settings.get(), printer.c_str());
  gtk_print_settings_set(settings.get(), GTK_PRINT_SETTINGS_OUTPUT_URI, uri);
  gtk_print_settings_set(settings.get(), GTK_PRINT_SETTINGS_OUTPUT_FILE_FORMAT, "pdf");

  WebKitPrintOperation* operation = webkit_print_operation_new(view);
  webkit_print_operation_set_print_settings(operation, settings.get());
  set_page_margins(operation);
  // The job lives as long as the operation, whose last reference goes at "finished".
  auto* job = new PdfJob{std::move(done), std::nullopt, retain(view), 0};
  g_object_set_data_full(G_OBJECT(operation), "vlm-pdf-job", job,
                         [](gpointer data) { delete static_cast<PdfJob*>(data); });
  // A web view destroyed mid-print may never report "finished": the caller learns it from `done`
  // going away.
  job->view_destroyed = g_signal_connect(
      view, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) { static_cast<PdfJob*>(data)->done = nullptr; }), job);
  g_signal_connect(operation, "failed", G_CALLBACK(+[](WebKitPrintOperation*, GError* failure, gpointer data) {
                     static_cast<PdfJob*>(data)->failure = app::pdf_export_failed_text(
                         failure != nullptr ? failure->message : "",
                         failure != nullptr ? static_cast<std::uint32_t>(failure->code) : 0);
                   }),
                   job);
  g_signal_connect(operation, "finished", G_CALLBACK(+[](WebKitPrintOperation* finished, gpointer data) {
                     auto& job = *static_cast<PdfJob*>(data);
                     if (auto callback = std::exchange(job.done, nullptr)) {
                       if (job.failure) {
                         callback(std::unexpected(*job.failure));
                       } else {
                         callback({});
                       }
                     }
                     g_object_unref(finished);
                   }),
                   job);
  webkit_print_operation_print(operation);
}

}  // namespace

}  // namespace vlm::gtk_host
