// Reads an installed desktop entry as a desktop does, through GLib, and prints the program its
// Exec starts, taken apart by freedesktop.org's Desktop Entry rules: a string value, then quoting
// as g_shell_parse_argv reads it, then %% for a percent sign. With --as-application the entry must
// also load as an application (GLib refuses one whose Exec or TryExec names no executable; it looks
// for the program before it reads %%, so an entry whose path holds a percent sign never loads).
#include <gio/gdesktopappinfo.h>
#include <glib.h>

#include <cstdio>
#include <string>

namespace {

std::string without_field_escapes(const char* argument) {
  std::string out;
  for (const char* at = argument; *at != '\0'; ++at) {
    if (at[0] == '%' && at[1] == '%') ++at;
    out.push_back(*at);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const bool as_application = argc == 3 && std::string(argv[1]) == "--as-application";
  if (argc != 2 && !as_application) {
    std::fprintf(stderr, "usage: %s [--as-application] ENTRY\n", argv[0]);
    return 2;
  }
  const char* entry = argv[argc - 1];
  if (as_application) {
    GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry);
    if (info == nullptr) {
      std::fprintf(stderr, "GLib does not load %s as an application\n", entry);
      return 1;
    }
    g_object_unref(info);
  }
  GKeyFile* file = g_key_file_new();
  GError* error = nullptr;
  gchar* exec = nullptr;
  gchar** words = nullptr;
  gint count = 0;
  int status = 1;
  if (!g_key_file_load_from_file(file, entry, G_KEY_FILE_NONE, &error) ||
      (exec = g_key_file_get_string(file, G_KEY_FILE_DESKTOP_GROUP, G_KEY_FILE_DESKTOP_KEY_EXEC, &error)) == nullptr ||
      !g_shell_parse_argv(exec, &count, &words, &error)) {
    std::fprintf(stderr, "%s\n", error != nullptr ? error->message : "no Exec");
  } else if (count != 1) {
    std::fprintf(stderr, "Exec holds %d arguments: %s\n", count, exec);
  } else {
    std::printf("%s\n", without_field_escapes(words[0]).c_str());
    status = 0;
  }
  g_strfreev(words);
  g_free(exec);
  if (error != nullptr) g_error_free(error);
  g_key_file_free(file);
  return status;
}
