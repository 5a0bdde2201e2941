/*
 * Turns a page's JSON request into a GTK file chooser or message box and hands the result to a
 * callback, or takes the result from the scripted queue when there is a test mode. File dialogs
 * share one path: options become filters, a starting folder and a suggested name, then the
 * response signal leads to the finishing step, with a replace question in between when a save
 * names an existing file. A heap-allocated request carries the callback across the signals,
 * because the real dialogs return before the user has chosen.
 */
#include "gtk_host/dialogs.hpp"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <utility>

#include "gtk_host/app_config.hpp"
#include "gtk_host/gobject_ptr.hpp"
#include "gtk_host/test_mode.hpp"

namespace fs = std::filesystem;

namespace vlm::gtk_host {

namespace {

const MessageButton ok_button{"OK", "Ok"};
const MessageButton cancel_button{"Cancel", "Cancel"};
const MessageButton yes_button{"Yes", "Yes"};
const MessageButton no_button{"No", "No"};

// The label doubles as the answer, so a button shown as "Keep" answers "Keep". A label that is not
// a string would give an empty one; the callers check the type first.
MessageButton custom(const Json& label) {
  const std::string text = label.is_string() ? label.get<std::string>() : std::string();
  return {text, text};
}

bool is_label_list(const Json& value, std::size_t count) {
  return value.is_array() && value.size() == count &&
         std::all_of(value.begin(), value.end(), [](const Json& label) { return label.is_string(); });
}

// A missing key and a value of another type both read as empty, so callers treat a malformed
// option as one not given.
std::string text_option(const Json& options, const char* key) {
  const auto found = options.find(key);
  return found != options.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// Only a JSON true counts: 1, "true" and a missing key all read as false.
bool flag_option(const Json& options, const char* key) {
  const auto found = options.find(key);
  return found != options.end() && found->is_boolean() && found->get<bool>();
}

// "*.[pP][dD][fF]": GTK 3 patterns compare case-sensitively. The ASCII cases, not the locale's:
// GTK sets the desktop's locale, and Turkish has no upper-case i in one byte ("*.[zZ][ii][pP]").
std::string extension_pattern(const std::string& extension) {
  if (extension == "*") return "*";
  std::string pattern = "*.";
  for (const unsigned char c : extension) {
    if (g_ascii_isalpha(static_cast<char>(c))) {
      pattern += '[';
      pattern += g_ascii_tolower(static_cast<char>(c));
      pattern += g_ascii_toupper(static_cast<char>(c));
      pattern += ']';
    } else if (c == '*' || c == '?' || c == '[' || c == ']') {
      // A one-character class takes away the wildcard meaning, so the character matches only
      // itself.
      pattern += '[';
      pattern += static_cast<char>(c);
      pattern += ']';
    } else {
      // Digits, dots and the bytes of non-ASCII letters stay as they are: "7z" becomes "*.7[zZ]"
      // and "tar.gz" becomes "*.[tT][aA][rR].[gG][zZ]".
      pattern += static_cast<char>(c);
    }
  }
  return pattern;
}

// Adds the page's filters in their order. Entries of the wrong shape are passed over rather than
// refused, so a bad filter does not stop the dialog from opening.
void add_filters(GtkFileChooser* chooser, const Json& options) {
  const auto filters = options.find("filters");
  if (filters == options.end() || !filters->is_array()) return;
  for (const auto& filter : *filters) {
    if (!filter.is_object()) continue;
    GtkFileFilter* gtk_filter = gtk_file_filter_new();
    const std::string name = text_option(filter, "name");
    if (!name.empty()) gtk_file_filter_set_name(gtk_filter, name.c_str());
    const auto extensions = filter.find("extensions");
    if (extensions != filter.end() && extensions->is_array()) {
      for (const auto& extension : *extensions) {
        if (extension.is_string())
          gtk_file_filter_add_pattern(gtk_filter, extension_pattern(extension.get<std::string>()).c_str());
      }
    }
    gtk_file_chooser_add_filter(chooser, gtk_filter);  // takes the floating reference
  }
}

// The folder a dialog opens in when the page names none: the one last chosen in, else the user's
// documents folder (never the process's working folder).
fs::path starting_folder(const fs::path& last_folder) {
  std::error_code error;
  if (!last_folder.empty() && fs::is_directory(last_folder, error)) return last_folder;
  // GLib returns null when no documents folder is configured, and a configured one may have been
  // deleted, hence both tests before falling back to the home folder.
  if (const gchar* documents = g_get_user_special_dir(G_USER_DIRECTORY_DOCUMENTS)) {
    if (fs::is_directory(documents, error)) return documents;
  }
  return g_get_home_dir();
}

// Splits the page's path into a folder to show and, when saving, a name to suggest. If /home/u
// exists, "/home/u/a.pdf" opens /home/u and suggests a.pdf; a bare "a.pdf" suggests the same name
// in the starting folder.
void apply_default_path(GtkFileChooser* chooser, const std::string& default_path, bool saving,
                        const fs::path& last_folder) {
  const fs::path path(default_path);
  std::error_code error;
  if (path.is_absolute() && fs::is_directory(path, error)) {
    gtk_file_chooser_set_current_folder(chooser, path.c_str());
    return;
  }
  // Only absolute paths are tested against the disk, since a relative one would be resolved from
  // the process's working folder.
  if (path.is_absolute() && path.has_parent_path() && fs::is_directory(path.parent_path(), error)) {
    gtk_file_chooser_set_current_folder(chooser, path.parent_path().c_str());
  } else {
    gtk_file_chooser_set_current_folder(chooser, starting_folder(last_folder).c_str());
  }
  // A path ending in a slash has no filename part, so nothing is suggested for it. The name is
  // kept even when its folder was not found.
  if (saving && !default_path.empty() && path.has_filename()) {
    gtk_file_chooser_set_current_name(chooser, path.filename().c_str());
  }
}

// A title that says what the dialog does, when the page gives none.
const char* action_title(GtkFileChooserAction action) {
  switch (action) {
    case GTK_FILE_CHOOSER_ACTION_SAVE:
      return "Save File";
    case GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER:
      return "Choose Folder";
    default:
      return "Open File";
  }
}

// The shape follows `multiple`, not the number of files: one file picked in a multiple dialog
// still arrives as an array, while a single choice is a string or null.
Json chosen_files(GtkFileChooser* chooser, bool multiple) {
  if (!multiple) {
    GCharPtr file(gtk_file_chooser_get_filename(chooser));
    return file ? Json(file.get()) : Json(nullptr);
  }
  Json paths = Json::array();
  GSList* files = gtk_file_chooser_get_filenames(chooser);
  for (GSList* item = files; item != nullptr; item = item->next) paths.push_back(static_cast<const char*>(item->data));
  // The list and its strings both belong to the caller, and the JSON array has its own copies by
  // now.
  g_slist_free_full(files, g_free);
  return paths;
}

// What has to survive from showing the chooser to its final response, including the reference that
// creating the chooser gave. finish_chooser frees it, so a handler either finishes with it or
// passes it on. `last_folder` is shared, so it stays valid even if the Dialogs object goes first.
struct ChooserRequest {
  GtkFileChooserNative* chooser;
  GtkWindow* parent;
  bool multiple;
  bool saving;
  DialogAnswer answer;
  std::shared_ptr<fs::path> last_folder;
};

// Ends the request: takes ownership of `raw`, remembers the folder, releases the chooser and
// answers last. It must run once per request, as `raw` is dangling afterwards. A response other
// than accept answers null and leaves the remembered folder alone.
void finish_chooser(ChooserRequest* raw, gint response) {
  std::unique_ptr<ChooserRequest> request(raw);
  Json chosen = response == GTK_RESPONSE_ACCEPT ? chosen_files(GTK_FILE_CHOOSER(request->chooser), request->multiple)
                                                : Json(nullptr);
  // An accepted multiple choice that yields no path answers null like a cancel, so the page gets
  // no empty array.
  if (chosen.is_array() && chosen.empty()) chosen = nullptr;
  if (response == GTK_RESPONSE_ACCEPT) {
    GCharPtr folder(gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(request->chooser)));
    if (folder) *request->last_folder = folder.get();
  }
  auto answer = std::move(request->answer);
  g_object_unref(request->chooser);
  answer(std::move(chosen));
}

// GTK's own question before replacing a file makes "Replace" its default button, so Enter would
// overwrite. This one makes Cancel the default and goes back to the file dialog when chosen.
void confirm_replace(ChooserRequest* request, const fs::path& existing) {
  const std::string name = existing.filename().string();
  GtkWidget* box = gtk_message_dialog_new(
      request->parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
      GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "A file named \u201c%s\u201d already exists. Do you want to replace it?",
      name.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(box), "%s",
                                           "Replacing it will overwrite its contents. This can't be undone.");
  gtk_window_set_title(GTK_WINDOW(box), "Replace File?");
  GtkWidget* cancel = gtk_dialog_add_button(GTK_DIALOG(box), "_Cancel", GTK_RESPONSE_CANCEL);
  GtkWidget* replace = gtk_dialog_add_button(GTK_DIALOG(box), "_Replace", GTK_RESPONSE_ACCEPT);
  gtk_style_context_add_class(gtk_widget_get_style_context(replace), "destructive-action");
  gtk_dialog_set_default_response(GTK_DIALOG(box), GTK_RESPONSE_CANCEL);
  gtk_widget_grab_focus(cancel);
  // The request passes to this box while it is open. Replace finishes with the original choice;
  // Cancel or closing the box shows the same chooser again, still connected to its response
  // handler, so the user can pick another name.
  g_signal_connect(box, "response", G_CALLBACK(+[](GtkDialog* dialog, gint response, gpointer data) {
                     auto* request = static_cast<ChooserRequest*>(data);
                     gtk_widget_destroy(GTK_WIDGET(dialog));
                     if (response == GTK_RESPONSE_ACCEPT) {
                       finish_chooser(request, GTK_RESPONSE_ACCEPT);
                     } else {
                       gtk_native_dialog_show(GTK_NATIVE_DIALOG(request->chooser));
                     }
                   }),
                   request);
  gtk_widget_show(box);
}

void run_file_chooser(GtkWindow* parent, GtkFileChooserAction action, const Json& options, bool multiple,
                      std::shared_ptr<fs::path> last_folder, DialogAnswer answer) {
  const std::string title = text_option(options, "title");
  const bool saving = action == GTK_FILE_CHOOSER_ACTION_SAVE;
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
      title.empty() ? action_title(action) : title.c_str(), parent, action,
      saving ? "_Save" : (action == GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER ? "_Select" : "_Open"), "_Cancel");
  auto* files = GTK_FILE_CHOOSER(chooser);
  gtk_file_chooser_set_select_multiple(files, multiple);
  gtk_file_chooser_set_local_only(files, TRUE);
  add_filters(files, options);
  apply_default_path(files, text_option(options, "defaultPath"), saving, *last_folder);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);

  auto* request = new ChooserRequest{chooser, parent, multiple, saving, std::move(answer), std::move(last_folder)};
  g_signal_connect(chooser, "response", G_CALLBACK(+[](GtkNativeDialog*, gint response, gpointer data) {
                     auto* request = static_cast<ChooserRequest*>(data);
                     // The handler runs again after each return from the replace question, so a
                     // new name is checked too: an existing a.pdf asks, and changing it to a b.pdf
                     // that does not exist finishes straight away.
                     if (request->saving && response == GTK_RESPONSE_ACCEPT) {
                       GCharPtr file(gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(request->chooser)));
                       std::error_code error;
                       if (file && fs::exists(file.get(), error)) {
                         confirm_replace(request, file.get());
                         return;
                       }
                     }
                     finish_chooser(request, response);
                   }),
                   request);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

// A scripted answer must have the shape the real dialog would give.
std::expected<Json, std::string> checked_file_answer(std::expected<Json, std::string> answer, bool multiple) {
  if (!answer) return answer;
  if (answer->is_null()) return answer;
  if (!multiple && answer->is_string()) return answer;
  if (multiple && answer->is_array()) return answer;
  // A script may name one file for a multiple dialog: "/tmp/a" becomes ["/tmp/a"], the shape
  // chosen_files gives.
  if (multiple && answer->is_string()) return Json::array({*answer});
  return std::unexpected(std::string("The scripted answer is not a path the dialog could give."));
}

GtkMessageType message_type(const std::string& kind) {
  if (kind == "warning") return GTK_MESSAGE_WARNING;
  if (kind == "error") return GTK_MESSAGE_ERROR;
  return GTK_MESSAGE_INFO;
}

// Owned by the response signal's closure in Dialogs::message. An empty `answer` means that the
// page has already been answered.
struct MessageRequest {
  MessageButtons buttons;
  DialogAnswer answer;
};

}  // namespace

// Returns an index into the list, which must not be empty or the final subtraction would wrap. For
// Cancel, No, Yes the plain case gives 2 and the destructive one 0, where the closing answer sits.
std::size_t default_button(const MessageButtons& buttons, bool destructive) {
  if (destructive) {
    for (std::size_t i = 0; i < buttons.buttons.size(); ++i) {
      if (buttons.buttons[i].answer == buttons.close_answer) return i;
    }
  }
  return buttons.buttons.size() - 1;
}

// On success the list is not empty and the closing answer belongs to one of its buttons;
// default_button relies on both. Custom labels come affirmative first and are reversed here:
// {"OkCancelCustom": ["Delete", "Keep"]} becomes Keep, Delete, and closing answers "Keep".
std::expected<MessageButtons, std::string> parse_message_buttons(const Json& buttons) {
  if (buttons.is_null()) return MessageButtons{{ok_button}, "Ok"};
  if (buttons.is_string()) {
    const auto set = buttons.get<std::string>();
    if (set == "Ok") return MessageButtons{{ok_button}, "Ok"};
    if (set == "OkCancel") return MessageButtons{{cancel_button, ok_button}, "Cancel"};
    if (set == "YesNo") return MessageButtons{{no_button, yes_button}, "No"};
    if (set == "YesNoCancel") return MessageButtons{{cancel_button, no_button, yes_button}, "Cancel"};
    return std::unexpected("Unknown message dialog buttons: " + set);
  }
  // The single key is the set's name. A known name with labels of the wrong shape falls through to
  // the error at the end.
  if (buttons.is_object() && buttons.size() == 1) {
    // Not through items(): its begin() is a temporary whose key and value a binding would outlive.
    const auto entry = buttons.begin();
    const std::string& set = entry.key();
    const Json& labels = entry.value();
    if (set == "OkCustom" && labels.is_string()) {
      const auto ok = custom(labels);
      return MessageButtons{{ok}, ok.answer};
    }
    if (set == "OkCancelCustom" && is_label_list(labels, 2)) {
      const auto cancel = custom(labels[1]);
      return MessageButtons{{cancel, custom(labels[0])}, cancel.answer};
    }
    if (set == "YesNoCancelCustom" && is_label_list(labels, 3)) {
      const auto cancel = custom(labels[2]);
      return MessageButtons{{cancel, custom(labels[1]), custom(labels[0])}, cancel.answer};
    }
  }
  return std::unexpected("Unknown message dialog buttons: " + util::to_compact_json(buttons));
}

// With a test mode the answer arrives before this returns; otherwise it comes after the user
// responds.
void Dialogs::open(GtkWindow* parent, const Json& options, DialogAnswer answer) const {
  const bool multiple = flag_option(options, "multiple");
  if (test_mode_ != nullptr) {
    answer(checked_file_answer(test_mode_->next_answer("open", options), multiple));
    return;
  }
  const auto action =
      flag_option(options, "directory") ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
  run_file_chooser(parent, action, options, multiple, last_folder_, std::move(answer));
}

void Dialogs::save(GtkWindow* parent, const Json& options, DialogAnswer answer) const {
  if (test_mode_ != nullptr) {
    answer(checked_file_answer(test_mode_->next_answer("save", options), false));
    return;
  }
  run_file_chooser(parent, GTK_FILE_CHOOSER_ACTION_SAVE, options, false, last_folder_, std::move(answer));
}

// Buttons are checked before anything else, so a bad set gives the same error with and without a
// test mode. Text, title and kind are read leniently: a missing one becomes empty or a default.
void Dialogs::message(GtkWindow* parent, const Json& arguments, DialogAnswer answer) const {
  const auto buttons_argument = arguments.find("buttons");
  auto buttons = parse_message_buttons(buttons_argument == arguments.end() ? Json(nullptr) : *buttons_argument);
  if (!buttons) {
    answer(std::unexpected(buttons.error()));
    return;
  }
  if (test_mode_ != nullptr) {
    auto scripted = test_mode_->next_answer("message", arguments);
    if (!scripted) {
      answer(std::unexpected(scripted.error()));
      return;
    }
    if (scripted->is_null()) {
      answer(Json(buttons->close_answer));
      return;
    }
    // The script must give the answer, not the shown text: "Ok" matches the plain button, "OK"
    // does not.
    const bool is_button = scripted->is_string() && std::any_of(buttons->buttons.begin(), buttons->buttons.end(),
                                                                [&](const MessageButton& button) {
                                                                  return button.answer == scripted->get<std::string>();
                                                                });
    if (!is_button) {
      answer(std::unexpected("The scripted answer " + util::to_compact_json(*scripted) +
                             " is not a button of this dialog."));
      return;
    }
    answer(std::move(*scripted));
    return;
  }

  const std::string text = text_option(arguments, "message");
  const std::string title = text_option(arguments, "title");
  // "%s": the message is shown as plain text, never as a format or markup.
  GtkWidget* dialog =
      gtk_message_dialog_new(parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                             message_type(text_option(arguments, "kind")), GTK_BUTTONS_NONE, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.empty() ? std::string(product_name).c_str() : title.c_str());
  const std::size_t chosen_by_default = default_button(*buttons, flag_option(arguments, "destructive"));
  GtkWidget* focused = nullptr;
  for (std::size_t i = 0; i < buttons->buttons.size(); ++i) {
    // A button of our own: gtk_dialog_add_button would read "_" in a label as a mnemonic.
    GtkWidget* button = gtk_button_new_with_label(buttons->buttons[i].shown.c_str());
    // GTK needs this flag before a button can be the default, and showing the dialog later does
    // not show a button added to it.
    gtk_widget_set_can_default(button, TRUE);
    gtk_widget_show(button);
    gtk_dialog_add_action_widget(GTK_DIALOG(dialog), button, static_cast<gint>(i));
    if (i == chosen_by_default) focused = button;
  }
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), static_cast<gint>(chosen_by_default));
  // The focus too, or Space would press whichever button GTK focused first.
  if (focused != nullptr) gtk_widget_grab_focus(focused);

  // The request lives as long as the dialog; a box destroyed without a response (its parent went
  // away) still answers, as if closed.
  auto* request = new MessageRequest{std::move(*buttons), std::move(answer)};
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(+[](GtkDialog* box, gint response, gpointer data) {
        auto& request = *static_cast<MessageRequest*>(data);
        const auto& buttons = request.buttons.buttons;
        std::string chosen = request.buttons.close_answer;
        // Responses are button indexes, so with Cancel, No, Yes a 1 gives "No". GTK's own
        // responses, such as closing the window, are negative and keep the closing answer.
        if (response >= 0 && static_cast<std::size_t>(response) < buttons.size()) {
          chosen = buttons[static_cast<std::size_t>(response)].answer;
        }
        // The callback is emptied before it is called, so the closure's cleanup, which runs once
        // the box is gone, does not answer a second time.
        if (auto answer = std::exchange(request.answer, nullptr)) answer(Json(std::move(chosen)));
        gtk_widget_destroy(GTK_WIDGET(box));
      }),
      request,
      +[](gpointer data, GClosure*) {
        // Runs when the signal's closure is released, normally as the box is destroyed, and frees
        // the request whether or not a button was pressed.
        std::unique_ptr<MessageRequest> request(static_cast<MessageRequest*>(data));
        if (request->answer) request->answer(Json(request->buttons.close_answer));
      },
      GConnectFlags{});
  gtk_widget_show(dialog);
}

}  // namespace vlm::gtk_host
