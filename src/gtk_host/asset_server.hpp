#pragma once
// The loopback HTTP server behind assetUrl(): serves files of the asset scope on 127.0.0.1 under a
// random port and an unguessable path prefix, on a thread of its own, with Range requests (206).
// Audio and video cannot play from a custom scheme in WebKitGTK, so they come from here.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "gtk_host/asset_scope.hpp"
#include "host/range_header.hpp"

namespace vlm::gtk_host {

// Any local user can connect to the port, so connections are bounded in number and in the time
// they may take to send a request.
struct AssetServerLimits {
  std::size_t max_connections = 64;                 // far below the usual 1,024 descriptors of the process
  std::chrono::milliseconds request_timeout{5000};  // for a whole request, and between requests
};

class AssetServer {
 public:
  // Starts listening; fails with the system's text when no port can be had.
  static std::expected<std::unique_ptr<AssetServer>, std::string> start(std::shared_ptr<const AssetScope> scope,
                                                                        std::string allowed_origin,
                                                                        AssetServerLimits limits = {});
  AssetServer(const AssetServer&) = delete;
  AssetServer& operator=(const AssetServer&) = delete;
  ~AssetServer();

  // "http://127.0.0.1:<port>/<prefix>/": a file's URL is this followed by its encoded path.
  const std::string& base_url() const;

  struct State;

 private:
  explicit AssetServer(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

using host::parse_range_header;
using host::RangeRequest;

// The MIME type served for a file of the asset scope, by its extension.
std::string_view asset_file_mime_type(std::string_view file_name);

}  // namespace vlm::gtk_host
