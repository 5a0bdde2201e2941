/*
 * Answers web view requests under the application's scheme. For compiled-in pages,
 * serve_app_scheme_request resolves the path to a table entry, decompresses it and finishes the
 * request with the bytes; a path without an entry gets 404. finish_scheme_request does the last
 * step for an answer that was prepared elsewhere. Both pass the body on as a memory stream that
 * owns its bytes, so the data outlives the call.
 */
#include "gtk_host/asset_protocol.hpp"

#include <array>
#include <utility>

#include <libsoup/soup.h>

#include "gtk_host/gobject_ptr.hpp"

#if VLM_HAS_ASSET_TABLE
#include "asset_table.hpp"
#endif

namespace vlm::gtk_host {

namespace {

std::string percent_decoded(std::string_view encoded) {
  // The input is a view without a terminator, so the end is passed explicitly. "a%20b" becomes "a
  // b"; a broken escape or an encoded NUL gives null.
  GCharPtr decoded(g_uri_unescape_segment(encoded.data(), encoded.data() + encoded.size(), nullptr));
  // An ill-formed escape is looked up as written, which finds nothing and falls back.
  return decoded ? std::string(decoded.get()) : std::string(encoded);
}

bool in_table(const std::string& path) {
#if VLM_HAS_ASSET_TABLE
  return vlm::assets::find_asset(path) != nullptr;
#else
  (void)path;
  return false;
#endif
}

struct PageFile {
  std::string bytes;
  std::string_view content_type;  // as the table was built with it
};

// The plain bytes of a table entry, or nothing when its data is damaged.
std::optional<PageFile> page_file(const std::string& path) {
#if VLM_HAS_ASSET_TABLE
  const auto* asset = vlm::assets::find_asset(path);
  if (asset == nullptr) return std::nullopt;
  auto plain = vlm::assets::decompress(*asset);
  // The entry exists but cannot be unpacked. The reason goes to stderr, and the caller answers 500
  // rather than 404.
  if (!plain) {
    g_printerr("[asset] %s\n", plain.error().c_str());
    return std::nullopt;
  }
  return PageFile{std::move(*plain), asset->content_type};
#else
  (void)path;
  return std::nullopt;
#endif
}

// Finishes a request with a bare status. The response needs a stream even without a body, hence
// the empty one with length 0.
void finish_with_status(WebKitURISchemeRequest* request, guint status, const char* reason) {
  GObjectPtr<GInputStream> empty(g_memory_input_stream_new());
  GObjectPtr<WebKitURISchemeResponse> response(webkit_uri_scheme_response_new(empty.get(), 0));
  webkit_uri_scheme_response_set_status(response.get(), status, reason);
  webkit_uri_scheme_response_set_content_type(response.get(), "text/plain");
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

}  // namespace

std::optional<std::string> resolve_page_request(std::string_view encoded_path) {
  std::string path = percent_decoded(encoded_path);
  // At most one slash goes from each end: "/docs/" becomes "docs", but "/docs//" becomes "docs/".
  // For "/" alone the first step already leaves an empty path, which then means the index page.
  if (path.ends_with('/')) path.pop_back();
  if (path.starts_with('/')) path.erase(0, 1);
  if (path.empty()) path = "index.html";

  // Order decides: "/about" tries "about", "about.html", "about/index.html" and then "index.html".
  // An unknown path therefore gets the index page, not an error.
  const std::array<std::string, 4> candidates = {path, path + ".html", path + "/index.html", "index.html"};
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (i > 0) g_debug("[asset] %s is not in the asset table, trying %s", path.c_str(), candidates[i].c_str());
    if (in_table(candidates[i])) return candidates[i];
  }
  return std::nullopt;
}

void finish_scheme_request(WebKitURISchemeRequest* request, host::PageResource answer) {
  // For other statuses only the code and its standard phrase are sent; the answer's bytes and
  // content type are dropped.
  if (answer.status != SOUP_STATUS_OK) {
    finish_with_status(request, static_cast<guint>(answer.status), soup_status_get_phrase(answer.status));
    return;
  }
  // The size must be read before the string is moved from.
  const auto size = static_cast<gint64>(answer.bytes.size());
  // The string lives on the heap so that its buffer stays put until the last reference to the
  // GBytes goes, when the free function deletes it.
  auto* held = new std::string(std::move(answer.bytes));
  GBytes* bytes = g_bytes_new_with_free_func(
      held->data(), held->size(), [](gpointer text) { delete static_cast<std::string*>(text); }, held);
  GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
  // The stream holds its own reference, so ours can go at once.
  g_bytes_unref(bytes);
  GObjectPtr<WebKitURISchemeResponse> response(webkit_uri_scheme_response_new(stream.get(), size));
  webkit_uri_scheme_response_set_status(response.get(), SOUP_STATUS_OK, "OK");
  webkit_uri_scheme_response_set_content_type(response.get(), answer.content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_replace(headers, "Content-Type", answer.content_type.c_str());
  soup_message_headers_replace(headers, "Cache-Control", "no-store");
  soup_message_headers_set_content_length(headers, size);
  // This call takes ownership of the headers, so they are not released here.
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

void serve_app_scheme_request(WebKitURISchemeRequest* request, void*) {
  const gchar* raw_path = webkit_uri_scheme_request_get_path(request);
  const auto path = resolve_page_request(raw_path != nullptr ? raw_path : "");
  if (!path) {
    finish_with_status(request, SOUP_STATUS_NOT_FOUND, "Not Found");
    return;
  }
  auto file = page_file(*path);
  if (!file) {
    finish_with_status(request, SOUP_STATUS_INTERNAL_SERVER_ERROR, "Internal Server Error");
    return;
  }
  // The table gives a view; the C calls below need a terminated string.
  const std::string content_type(file->content_type);
  const auto size = static_cast<gint64>(file->bytes.size());
  auto* held = new std::string(std::move(file->bytes));
  GBytes* bytes = g_bytes_new_with_free_func(
      held->data(), held->size(), [](gpointer text) { delete static_cast<std::string*>(text); }, held);
  GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
  g_bytes_unref(bytes);

  GObjectPtr<WebKitURISchemeResponse> response(webkit_uri_scheme_response_new(stream.get(), size));
  webkit_uri_scheme_response_set_status(response.get(), SOUP_STATUS_OK, "OK");
  webkit_uri_scheme_response_set_content_type(response.get(), content_type.c_str());
  // With headers set, fetch() reads the content type from them only.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_replace(headers, "Content-Type", content_type.c_str());
  soup_message_headers_set_content_length(headers, size);
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

}  // namespace vlm::gtk_host
