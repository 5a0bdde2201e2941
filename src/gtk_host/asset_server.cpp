/*
 * Serves files from an AssetScope over HTTP on the loopback address, on a thread with its own GLib
 * main context. The code accepts connections itself, limits their number and waiting time, and
 * hands them to libsoup, which calls back with each request. A request is checked for method, host
 * and random path prefix, then its file is opened through the scope and streamed in pieces.
 * Handlers share one State without a lock, because they run on that thread. start returns once the
 * address is known; the destructor stops the loop and joins the thread before the State goes.
 */
#include "gtk_host/asset_server.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <expected>
#include <future>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/core.h>
#include <libsoup/soup.h>

#include "gtk_host/gobject_ptr.hpp"
#include "util/fd_io.hpp"
#include "util/text.hpp"

namespace fs = std::filesystem;

namespace vlm::gtk_host {

// A connection handed to libsoup, as far as its limits are concerned.
struct TrackedConnection {
  GSocket* socket = nullptr;  // our reference
  guint16 peer_port = 0;      // names the connection in libsoup's signals
  bool serving = false;       // a request was read and its answer is not finished
  // Set on accepting and again when a request ends. It counts only while serving is false.
  std::chrono::steady_clock::time_point waiting_since;
};

// Callbacks hold a raw pointer to this, so it must stay at one address until the thread has been
// joined.
struct AssetServer::State {
  AssetServerLimits limits;
  std::shared_ptr<const AssetScope> scope;
  std::string allowed_origin;
  std::string prefix;       // "/<random>/"
  std::string host_header;  // "127.0.0.1:<port>"
  std::string base_url;
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  SoupServer* server = nullptr;
  GSocket* listener = nullptr;
  GSource* accept_source = nullptr;
  GSource* sweep_source = nullptr;
  // Read and changed on the server thread only, hence no mutex.
  std::vector<TrackedConnection> connections;
  bool out_of_descriptors = false;  // said once per spell, not at every retry
  std::thread thread;
};

namespace {

std::expected<std::string, std::string> random_prefix() {
  auto hex = util::random_hex(16);
  if (!hex) return std::unexpected(std::string("no random bytes for the asset address"));
  return std::move(*hex);
}

// Gives a message a status and an empty body.
void answer_status(SoupServerMessage* message, guint status) {
  soup_server_message_set_status(message, status, nullptr);
  soup_server_message_set_response(message, "text/plain", SOUP_MEMORY_STATIC, nullptr, 0);
}

// Owns the descriptor for the length of one answer. Copying is deleted because two copies would
// close the same number twice.
struct FileStream {
  int file_descriptor;
  goffset next;
  goffset end;  // one past the last byte to send

  FileStream(int descriptor, goffset from, goffset to) : file_descriptor(descriptor), next(from), end(to) {}
  FileStream(const FileStream&) = delete;
  FileStream& operator=(const FileStream&) = delete;
  ~FileStream() { ::close(file_descriptor); }
};

// The upper limit of one read, 262144 bytes.
constexpr goffset piece_size = 256 * 1024;

// Queues one piece. stream_file calls it for the first, and "wrote-chunk" calls it again after
// each piece is written, so memory use stays near one piece per answer. With full reads, 600 KiB
// goes out as 256, 256 and 88 KiB.
void append_next_piece(SoupServerMessage* message, gpointer data) {
  auto& stream = *static_cast<FileStream*>(data);
  SoupMessageBody* body = soup_server_message_get_response_body(message);
  // The call after the last piece ends up here and closes the body.
  if (stream.next >= stream.end) {
    soup_message_body_complete(body);
    return;
  }
  const auto wanted = static_cast<std::size_t>(std::min(piece_size, stream.end - stream.next));
  auto* piece = static_cast<char*>(g_malloc(wanted));
  // pread takes the offset from the stream, so a short read is harmless: next advances by what was
  // read and the following call continues there.
  const ssize_t got = ::pread(stream.file_descriptor, piece, wanted, stream.next);
  if (got <= 0) {
    g_free(piece);
    // The promised length cannot be met: the connection is closed rather than padded.
    soup_message_body_complete(body);
    // Marks the stream as used up, so that a further call reads nothing more.
    stream.next = stream.end;
    return;
  }
  stream.next += got;
  // The body takes over the buffer and releases it with g_free, which is why it was allocated with
  // g_malloc.
  soup_message_body_append(body, SOUP_MEMORY_TAKE, piece, static_cast<gsize>(got));
}

// The descriptor is a plain number that nothing closes by itself. handle_request must close it or
// pass it to a FileStream on each way out.
struct RequestedFile {
  fs::path path;
  int descriptor = -1;
  goffset size = 0;
};

// The file a request names, opened, or the status that refuses it.
std::expected<RequestedFile, guint> open_requested_file(const AssetServer::State& state, SoupServerMessage* message,
                                                        const char* path) {
  const std::string_view method = soup_server_message_get_method(message);
  if (method != "GET" && method != "HEAD") return std::unexpected(SOUP_STATUS_METHOD_NOT_ALLOWED);
  // Only requests addressed to our loopback address: a page elsewhere cannot reach this server
  // through a rebound host name.
  SoupMessageHeaders* request_headers = soup_server_message_get_request_headers(message);
  const char* host = soup_message_headers_get_one(request_headers, "Host");
  // The comparison is exact and includes the port, so "localhost" with the right port is refused
  // as well.
  if (host == nullptr || state.host_header != host) return std::unexpected(SOUP_STATUS_FORBIDDEN);
  // The path as sent, still percent-encoded, so that an encoded "/" stays part of the file path.
  const char* encoded = g_uri_get_path(soup_server_message_get_uri(message));
  const std::string_view request_path = encoded != nullptr ? encoded : (path != nullptr ? path : "");
  if (!request_path.starts_with(state.prefix)) return std::unexpected(SOUP_STATUS_NOT_FOUND);
  // The prefix ends in a slash and the file path follows as one encoded segment: "%2Fhome%2Fa.jpg"
  // decodes to "/home/a.jpg". The scope accepts absolute paths only.
  const std::string_view file_part = request_path.substr(state.prefix.size());
  // NULL for a broken escape or an encoded NUL byte.
  GCharPtr decoded(g_uri_unescape_segment(file_part.data(), file_part.data() + file_part.size(), nullptr));
  if (!decoded) return std::unexpected(SOUP_STATUS_BAD_REQUEST);
  // Checked separately to tell the statuses apart. A path that is outside the scope, missing or
  // not a regular file gets 403; one that resolves but then cannot be opened gets 404.
  if (!state.scope->resolve(fs::path(decoded.get()))) return std::unexpected(SOUP_STATUS_FORBIDDEN);
  auto file = state.scope->open(fs::path(decoded.get()));
  struct stat info {};
  // The size comes from the open descriptor, not from the path, so it belongs to the very file
  // that will be read.
  if (!file || ::fstat(file->fd.get(), &info) != 0) return std::unexpected(SOUP_STATUS_NOT_FOUND);
  // release gives up ownership, so the descriptor stays open after `file` is destroyed.
  return RequestedFile{std::move(file->path), file->fd.release(), info.st_size};
}

void set_file_headers(const AssetServer::State& state, SoupMessageHeaders* headers, const fs::path& file) {
  soup_message_headers_replace(headers, "Content-Type",
                               std::string(asset_file_mime_type(file.filename().string())).c_str());
  soup_message_headers_replace(headers, "Accept-Ranges", "bytes");
  soup_message_headers_replace(headers, "Cache-Control", "no-store");
  // Lets pages of that origin read the answers through fetch(). With an empty origin the header is
  // left out.
  if (!state.allowed_origin.empty()) {
    soup_message_headers_replace(headers, "Access-Control-Allow-Origin", state.allowed_origin.c_str());
  }
}

// Both ends are inclusive, as in HTTP: 0 to 99 is 100 bytes.
struct AnsweredBytes {
  goffset first = 0;
  goffset last = 0;
  guint status = SOUP_STATUS_OK;
};

// The bytes a Range header asks for (all of them without one), or nothing for a range past the
// end, which has been answered.
std::optional<AnsweredBytes> answer_range(SoupServerMessage* message, SoupMessageHeaders* headers, goffset total) {
  // For an empty file last is -1, which handle_request covers by testing for a total of 0.
  AnsweredBytes answered{0, total - 1, SOUP_STATUS_OK};
  const char* range = soup_message_headers_get_one(soup_server_message_get_request_headers(message), "Range");
  if (range == nullptr) return answered;
  const auto wanted = host::parse_range_header(range, static_cast<std::uint64_t>(total));
  if (wanted.kind == host::RangeRequest::Kind::unsatisfiable) {
    soup_message_headers_replace(headers, "Content-Range", fmt::format("bytes */{}", total).c_str());
    answer_status(message, SOUP_STATUS_REQUESTED_RANGE_NOT_SATISFIABLE);
    return std::nullopt;
  }
  // A header that is neither unsatisfiable nor a part leaves the whole file with status 200. A
  // part such as 100 to 199 of 1000 gives 206 and "bytes 100-199/1000".
  if (wanted.kind == host::RangeRequest::Kind::part) {
    answered = {static_cast<goffset>(wanted.first), static_cast<goffset>(wanted.last), SOUP_STATUS_PARTIAL_CONTENT};
    soup_message_headers_set_content_range(headers, answered.first, answered.last, total);
  }
  return answered;
}

// Read piece by piece as the client takes it: a whole video is never held in memory, and a file
// that shrinks meanwhile ends the answer early instead of faulting a mapping.
void stream_file(SoupServerMessage* message, int file_descriptor, const AnsweredBytes& answered) {
  // The inclusive last byte becomes an exclusive end: 0 to 999 gives 1000. From here on the stream
  // owns the descriptor.
  auto* stream = new FileStream{file_descriptor, answered.first, answered.last + 1};
  SoupMessageBody* body = soup_server_message_get_response_body(message);
  // Without this the body would keep the pieces already written, and a large file would pile up in
  // memory.
  soup_message_body_set_accumulate(body, FALSE);
  g_signal_connect(message, "wrote-chunk", G_CALLBACK(append_next_piece), stream);
  // "finished" is where the stream is deleted and the descriptor closed, so nothing may use the
  // stream afterwards.
  g_signal_connect_swapped(message, "finished",
                           G_CALLBACK(+[](gpointer data) { delete static_cast<FileStream*>(data); }), stream);
  // "wrote-chunk" comes only after something was written, so the first piece has to be queued by
  // hand.
  append_next_piece(message, stream);
}

// Runs on the server thread for each request. Until stream_file takes the descriptor over, each
// early return after the opening must close it.
void handle_request(SoupServer*, SoupServerMessage* message, const char* path, GHashTable*, gpointer data) {
  const auto& state = *static_cast<const AssetServer::State*>(data);
  auto opened = open_requested_file(state, message, path);
  if (!opened) {
    answer_status(message, opened.error());
    return;
  }
  const int file_descriptor = opened->descriptor;
  const goffset total = opened->size;

  SoupMessageHeaders* headers = soup_server_message_get_response_headers(message);
  // Set before the range is examined, so a 416 answer carries these headers too.
  set_file_headers(state, headers, opened->path);
  const auto answered = answer_range(message, headers, total);
  if (!answered) {
    ::close(file_descriptor);
    return;
  }
  soup_message_headers_set_content_length(headers, total == 0 ? 0 : answered->last - answered->first + 1);
  soup_server_message_set_status(message, answered->status, nullptr);
  // HEAD gets the same status and length as GET but no body. An empty file has nothing to stream
  // and is completed here as well.
  if (std::string_view(soup_server_message_get_method(message)) == "HEAD" || total == 0) {
    ::close(file_descriptor);
    soup_message_body_complete(soup_server_message_get_response_body(message));
    return;
  }
  stream_file(message, file_descriptor, *answered);
}

using Clock = std::chrono::steady_clock;

// Finds our entry for the connection a message came in on, by the client's port. Gives null when
// it is no longer tracked. The pointer holds only until the vector changes.
TrackedConnection* tracked(AssetServer::State& state, SoupServerMessage* message) {
  GSocketAddress* peer = soup_server_message_get_remote_address(message);
  if (peer == nullptr || !G_IS_INET_SOCKET_ADDRESS(peer)) return nullptr;
  const guint16 port = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(peer));
  for (auto& connection : state.connections) {
    if (connection.peer_port == port) return &connection;
  }
  return nullptr;
}

// Waiting ends only when the whole request has been read, so a client that sends it slowly still
// runs into the timeout. While serving is true, neither sweep nor make_room drops the connection
// for waiting.
void on_request_read(SoupServer*, SoupServerMessage* message, gpointer data) {
  if (auto* connection = tracked(*static_cast<AssetServer::State*>(data), message)) connection->serving = true;
}

// Connected to both "request-finished" and "request-aborted", so serving cannot stay set after a
// broken transfer. The waiting time starts afresh.
void on_request_done(SoupServer*, SoupServerMessage* message, gpointer data) {
  if (auto* connection = tracked(*static_cast<AssetServer::State*>(data), message)) {
    connection->serving = false;
    connection->waiting_since = Clock::now();
  }
}

// Ends a connection from under libsoup, and its descriptor with it: libsoup lets the connection go
// when it next reads and finds the socket closed, which on a loaded machine may be long after the
// cap needed the descriptor back. GLib's calls on a closed socket fail without touching its number.
void drop(TrackedConnection& connection) {
  g_socket_shutdown(connection.socket, TRUE, TRUE, nullptr);
  g_socket_close(connection.socket, nullptr);
  g_object_unref(connection.socket);
  // Null marks the entry as dead. The caller must erase it before the list is used again, since
  // sweep asks each socket whether it is closed.
  connection.socket = nullptr;
}

// Forgets connections libsoup has closed, and drops those that took too long to send a request.
void sweep(AssetServer::State& state) {
  const auto now = Clock::now();
  for (auto& connection : state.connections) {
    if (g_socket_is_closed(connection.socket)) {
      g_object_unref(connection.socket);
      connection.socket = nullptr;
    } else if (!connection.serving && now - connection.waiting_since >= state.limits.request_timeout) {
      drop(connection);
    }
  }
  // Erased after the loop, because removing entries inside it would invalidate the iteration.
  std::erase_if(state.connections, [](const TrackedConnection& connection) { return connection.socket == nullptr; });
}

gboolean on_sweep(gpointer data) {
  sweep(*static_cast<AssetServer::State*>(data));
  return G_SOURCE_CONTINUE;
}

// Room for one more connection: the one waiting longest for its request gives way; when every
// connection is being answered, there is none.
bool make_room(AssetServer::State& state) {
  // Sweeping first keeps closed and overdue connections from counting towards the limit.
  sweep(state);
  // With a limit of 4, three tracked connections leave room; with four, one has to go.
  if (state.connections.size() < state.limits.max_connections) return true;
  TrackedConnection* oldest = nullptr;
  for (auto& connection : state.connections) {
    if (!connection.serving && (oldest == nullptr || connection.waiting_since < oldest->waiting_since)) {
      oldest = &connection;
    }
  }
  // The caller then closes the new connection instead of one that is being answered.
  if (oldest == nullptr) return false;
  drop(*oldest);
  std::erase_if(state.connections, [](const TrackedConnection& connection) { return connection.socket == nullptr; });
  return true;
}

// Declared ahead because the functions form a circle: on_incoming rests the listener, whose timer
// calls watch_listener, which installs on_incoming again.
void watch_listener(AssetServer::State& state);

// Out of descriptors (or another failed accept): accepting again at once would only fail again,
// so the listener rests a moment and then resumes rather than stopping for good.
void rest_listener(AssetServer::State& state) {
  // Usually called from inside this source's own callback. Clearing the pointer keeps stop_serving
  // from releasing the source a second time.
  if (state.accept_source != nullptr) {
    g_source_destroy(state.accept_source);
    g_source_unref(state.accept_source);
    state.accept_source = nullptr;
  }
  // A timer that fires once after 100 ms. It is attached to the server's context, so accepting
  // resumes on the same thread.
  GSource* pause = g_timeout_source_new(100);
  g_source_set_callback(
      pause,
      [](gpointer data) -> gboolean {
        watch_listener(*static_cast<AssetServer::State*>(data));
        return G_SOURCE_REMOVE;
      },
      &state, nullptr);
  g_source_attach(pause, state.context);
  g_source_unref(pause);
}

gboolean on_incoming(GSocket*, GIOCondition, gpointer data) {
  auto& state = *static_cast<AssetServer::State*>(data);
  // Accepts until the queue is empty, which the non-blocking listener reports as WOULD_BLOCK. One
  // wake-up may stand for several connections.
  while (true) {
    ErrorSlot error;
    GSocket* accepted = g_socket_accept(state.listener, nullptr, error.out());
    if (accepted == nullptr) {
      if (g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK)) return G_SOURCE_CONTINUE;
      // The flag is cleared by the next successful accept, so a long shortage prints one line.
      // Other errors also rest the listener, but without a message.
      if (g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_TOO_MANY_OPEN_FILES) && !state.out_of_descriptors) {
        g_printerr("[asset] cannot accept a connection: %s\n", error.message().c_str());
        state.out_of_descriptors = true;
      }
      rest_listener(state);
      // rest_listener has already destroyed this source, so the callback must not ask to be kept.
      return G_SOURCE_REMOVE;
    }
    GObjectPtr<GSocket> socket(accepted);
    state.out_of_descriptors = false;
    if (!make_room(state)) {
      g_socket_close(socket.get(), nullptr);
      continue;
    }
    GObjectPtr<GSocketAddress> local(g_socket_get_local_address(socket.get(), nullptr));
    GObjectPtr<GSocketAddress> remote(g_socket_get_remote_address(socket.get(), nullptr));
    // A client may already have gone, leaving no remote address. Its port is needed below to find
    // the connection again.
    if (!local || !remote || !G_IS_INET_SOCKET_ADDRESS(remote.get())) {
      g_socket_close(socket.get(), nullptr);
      continue;
    }
    GObjectPtr<GSocketConnection> stream(g_socket_connection_factory_create_connection(socket.get()));
    ErrorSlot accept_error;
    if (!soup_server_accept_iostream(state.server, G_IO_STREAM(stream.get()), local.get(), remote.get(),
                                     accept_error.out())) {
      g_socket_close(socket.get(), nullptr);
      continue;
    }
    // Tracked only once libsoup has accepted it. The extra reference keeps the socket object alive
    // after the local pointer goes, so sweep can still ask whether it is closed.
    state.connections.push_back(TrackedConnection{G_SOCKET(g_object_ref(socket.get())),
                                                  g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(remote.get())),
                                                  false, Clock::now()});
  }
}

// Starts watching for connections, at startup and after each rest. State keeps one reference to
// the source and the context keeps another.
void watch_listener(AssetServer::State& state) {
  state.accept_source = g_socket_create_source(state.listener, G_IO_IN, nullptr);
  g_source_set_callback(state.accept_source, G_SOURCE_FUNC(on_incoming), &state, nullptr);
  g_source_attach(state.accept_source, state.context);
}

// A listening socket on 127.0.0.1 at a port the system picks; the port, or the system's text.
std::expected<guint16, std::string> listen_on_loopback(AssetServer::State& state) {
  // On failure a listener that was already created stays in State, where stop_serving releases it.
  ErrorSlot error;
  state.listener = g_socket_new(G_SOCKET_FAMILY_IPV4, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_TCP, error.out());
  if (state.listener == nullptr) return std::unexpected(error.message());
  GObjectPtr<GInetAddress> loopback(g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4));
  GObjectPtr<GSocketAddress> address(g_inet_socket_address_new(loopback.get(), 0));
  // Needed by on_incoming: with a blocking socket its loop would hang in accept once the queue is
  // empty.
  g_socket_set_blocking(state.listener, FALSE);
  g_socket_set_listen_backlog(state.listener, 128);
  if (!g_socket_bind(state.listener, address.get(), FALSE, error.out()) ||
      !g_socket_listen(state.listener, error.out())) {
    return std::unexpected(error.message());
  }
  // Port 0 was asked for, so the actual number can be read only after binding.
  GObjectPtr<GSocketAddress> bound(g_socket_get_local_address(state.listener, error.out()));
  if (!bound) return std::unexpected(error.message());
  return g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(bound.get()));
}

// Works on a partly built State too, as the failed start uses it: sources and listener may be
// null. For connections it gives up only our references; it does not close them.
void stop_serving(AssetServer::State& state) {
  for (GSource* source : {state.accept_source, state.sweep_source}) {
    if (source == nullptr) continue;
    g_source_destroy(source);
    g_source_unref(source);
  }
  state.accept_source = nullptr;
  state.sweep_source = nullptr;
  for (auto& connection : state.connections) g_object_unref(connection.socket);
  state.connections.clear();
  if (state.listener != nullptr) {
    g_socket_close(state.listener, nullptr);
    g_object_unref(state.listener);
    state.listener = nullptr;
  }
}

}  // namespace

std::string_view asset_file_mime_type(std::string_view file_name) {
  static constexpr std::pair<std::string_view, std::string_view> types[] = {
      {"jpg", "image/jpeg"},        {"jpeg", "image/jpeg"},     {"png", "image/png"},       {"gif", "image/gif"},
      {"webp", "image/webp"},       {"heic", "image/heic"},     {"heif", "image/heif"},     {"tif", "image/tiff"},
      {"tiff", "image/tiff"},       {"bmp", "image/bmp"},       {"svg", "image/svg+xml"},   {"mp4", "video/mp4"},
      {"m4v", "video/mp4"},         {"mov", "video/quicktime"}, {"webm", "video/webm"},     {"mkv", "video/x-matroska"},
      {"3gp", "video/3gpp"},        {"mp3", "audio/mpeg"},      {"m4a", "audio/mp4"},       {"aac", "audio/aac"},
      {"wav", "audio/wav"},         {"ogg", "audio/ogg"},       {"opus", "audio/ogg"},      {"flac", "audio/flac"},
      {"caf", "audio/x-caf"},       {"amr", "audio/amr"},       {"pdf", "application/pdf"}, {"txt", "text/plain"},
      {"json", "application/json"}, {"vcf", "text/vcard"},
  };
  // The last dot counts and case does not: "IMG.1.HEIC" gives "heic" and so image/heic. A name
  // without a dot, or with an unknown extension, gets the general binary type.
  const auto dot = file_name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  const std::string extension = util::ascii_lowercase(file_name.substr(dot + 1));
  for (const auto& [known, type] : types) {
    if (known == extension) return type;
  }
  return "application/octet-stream";
}

AssetServer::AssetServer(std::unique_ptr<State> state) : state_(std::move(state)) {}

// Blocks until the thread reports its port or an error. If listening fails, the thread is joined
// before the error is returned.
std::expected<std::unique_ptr<AssetServer>, std::string> AssetServer::start(std::shared_ptr<const AssetScope> scope,
                                                                            std::string allowed_origin,
                                                                            AssetServerLimits limits) {
  auto prefix = random_prefix();
  if (!prefix) return std::unexpected(prefix.error());
  auto state = std::make_unique<State>();
  state->limits = limits;
  state->scope = std::move(scope);
  state->allowed_origin = std::move(allowed_origin);
  state->prefix = "/" + *prefix + "/";
  // A context of its own keeps file requests independent of the application's main loop.
  state->context = g_main_context_new();
  state->loop = g_main_loop_new(state->context, FALSE);

  // The thread refers to this local promise, so start waits on the future before returning.
  std::promise<std::expected<guint, std::string>> listening;
  auto listened = listening.get_future();
  // Remains valid after the unique_ptr is moved into the AssetServer, since the State itself does
  // not move.
  State* raw = state.get();
  try {
    state->thread = std::thread([raw, &listening] {
      // Must come before the server is created, so that sources attached to the thread's default
      // context run in this loop and not in the application's.
      g_main_context_push_thread_default(raw->context);
      raw->server = soup_server_new("server-header", nullptr, nullptr);
      // A null path makes this the handler for all paths; the prefix is checked in
      // open_requested_file.
      soup_server_add_handler(raw->server, nullptr, handle_request, raw, nullptr);
      g_signal_connect(raw->server, "request-read", G_CALLBACK(on_request_read), raw);
      g_signal_connect(raw->server, "request-finished", G_CALLBACK(on_request_done), raw);
      g_signal_connect(raw->server, "request-aborted", G_CALLBACK(on_request_done), raw);
      // Connections are accepted here rather than by libsoup, which has no bound on them and
      // stops listening for good after one failed accept. libsoup answers one request on a
      // connection it did not accept itself and then closes it; on loopback that costs little.
      const auto port = listen_on_loopback(*raw);
      // The thread cleans up after reporting. That works because start joins it before releasing
      // the loop and the context.
      if (!port) {
        listening.set_value(std::unexpected("the asset server cannot listen: " + port.error()));
        stop_serving(*raw);
        g_object_unref(raw->server);
        raw->server = nullptr;
        g_main_context_pop_thread_default(raw->context);
        return;
      }
      watch_listener(*raw);
      // A quarter of the timeout, but at least 10 ms. With 20 s the sweep runs every 5 s, so a
      // silent connection lasts about 25 s at most; with 20 ms the lower bound applies.
      const auto sweep_every =
          std::max<std::chrono::milliseconds>(raw->limits.request_timeout / 4, std::chrono::milliseconds(10));
      raw->sweep_source = g_timeout_source_new(static_cast<guint>(sweep_every.count()));
      g_source_set_callback(raw->sweep_source, on_sweep, raw, nullptr);
      g_source_attach(raw->sweep_source, raw->context);
      // Written before the address is handed out, so requests only ever read them.
      raw->host_header = fmt::format("127.0.0.1:{}", *port);
      raw->base_url = "http://" + raw->host_header + raw->prefix;
      // Releases start, so the address strings must be complete by now.
      listening.set_value(*port);
      g_main_loop_run(raw->loop);
      // Accepting stops first, because on_incoming uses the server that is taken down next.
      stop_serving(*raw);
      soup_server_disconnect(raw->server);
      g_object_unref(raw->server);
      raw->server = nullptr;
      g_main_context_pop_thread_default(raw->context);
    });
  } catch (const std::system_error& error) {
    return std::unexpected(std::string("the asset server thread cannot start: ") + error.what());
  }
  auto port = listened.get();
  if (!port) {
    state->thread.join();
    g_main_loop_unref(state->loop);
    g_main_context_unref(state->context);
    return std::unexpected(port.error());
  }
  return std::unique_ptr<AssetServer>(new AssetServer(std::move(state)));
}

// The quit is queued on the server's context instead of being called directly. start may return
// before g_main_loop_run has begun, and a quit at that moment would be lost; a queued one runs as
// soon as the loop does.
AssetServer::~AssetServer() {
  g_main_context_invoke(
      state_->context,
      [](gpointer loop) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      state_->loop);
  // The thread uses the loop and the context until its end, so both are released only after the
  // join.
  if (state_->thread.joinable()) state_->thread.join();
  g_main_loop_unref(state_->loop);
  g_main_context_unref(state_->context);
}

// Written once before start returns and not changed later, so reading it needs no lock. The
// reference is valid as long as the server object.
const std::string& AssetServer::base_url() const { return state_->base_url; }

}  // namespace vlm::gtk_host
