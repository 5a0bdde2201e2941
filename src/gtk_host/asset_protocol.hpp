#pragma once
// The application's page scheme: answers every request of both windows from the compiled-in
// asset table (Brotli-compressed files, each with the content type the table was built with), with
// the page's fallbacks for unknown paths.

#include <optional>
#include <string>
#include <string_view>

#include "gtk_host/compat.hpp"
#include "host/page_resource.hpp"

namespace vlm::gtk_host {

// The table path a request path (still percent-encoded) resolves to: the path without its
// leading and one trailing "/", else that path with ".html", else followed by "/index.html",
// else "index.html". Nothing when even "index.html" is missing. An empty path means "index.html".
std::optional<std::string> resolve_page_request(std::string_view encoded_path);

// Finishes a request with the application's answer (host/page_resource.hpp); main thread only.
// The answer is not kept by the web view's caches: it is the page's to let go of.
void finish_scheme_request(WebKitURISchemeRequest* request, host::PageResource answer);

// The handler of the page scheme's compiled-in pages.
void serve_app_scheme_request(WebKitURISchemeRequest* request, void* unused);

}  // namespace vlm::gtk_host
