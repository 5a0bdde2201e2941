#include "host/gtk/asset_server.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <future>
#include <thread>
#include <utility>

#include <fmt/core.h>
#include <libsoup/soup.h>

#include "host/gtk/gobject_ptr.hpp"
#include "util/text.hpp"

namespace fs = std::filesystem;

namespace vlm::host::gtk {

// Shared between the owner and the server thread through a bare pointer, so it must stay at one
// address until the thread is joined. The thread itself fills in `server`, `host_header` and
// `base_url`; the other fields are set by start().
struct AssetServer::State {
  std::shared_ptr<const AssetScope> scope;
  std::string allowed_origin;
  std::string prefix;       // "/<random>/"
  std::string host_header;  // "127.0.0.1:<port>"
  std::string base_url;
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  SoupServer* server = nullptr;
  std::thread thread;
};

namespace {

// Turns 16 random bytes into 32 hexadecimal digits; the zero padding keeps the length fixed, so
// byte 0x0a gives "0a".
std::expected<std::string, std::string> random_prefix() {
  std::array<unsigned char, 16> bytes{};
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
    // continues from `filled` until the array is full.
    const ssize_t got = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::string("no random bytes for the asset address"));
    }
    filled += static_cast<std::size_t>(got);
  }
  std::string hex;
  for (const unsigned char byte : bytes) hex += fmt::format("{:02x}", byte);
  return hex;
}

// Answers with an empty body. A Content-Type set earlier is replaced, while other headers stay,
// which the 416 answer relies on for its Content-Range.
void answer_status(SoupServerMessage* message, guint status) {
  soup_server_message_set_status(message, status, nullptr);
  soup_server_message_set_response(message, "text/plain", SOUP_MEMORY_STATIC, nullptr, 0);
}

// The unsent part of one answer, as the half-open range from `next` to `end`. It owns the
// descriptor and cannot be copied, because a second destructor would close the same number again.
struct FileStream {
  int file_descriptor;
  goffset next;
  goffset end;  // one past the last byte to send

  FileStream(int descriptor, goffset from, goffset to) : file_descriptor(descriptor), next(from), end(to) {}
  FileStream(const FileStream&) = delete;
  FileStream& operator=(const FileStream&) = delete;
  ~FileStream() { ::close(file_descriptor); }
};

// Upper bound of one read and one buffer: a 600 KiB file goes out as 256, 256 and 88 KiB if every
// read is full.
constexpr goffset piece_size = 256 * 1024;

// Called once directly to start the body, then after each written chunk, so about one piece per
// request is in memory at a time.
void append_next_piece(SoupServerMessage* message, gpointer data) {
  auto& stream = *static_cast<FileStream*>(data);
  SoupMessageBody* body = soup_server_message_get_response_body(message);
  if (stream.next >= stream.end) {
    soup_message_body_complete(body);
    return;
  }
  const auto wanted = static_cast<std::size_t>(std::min(piece_size, stream.end - stream.next));
  auto* piece = static_cast<char*>(g_malloc(wanted));
  // pread may return less than wanted; `next` moves on by what was really read, so the following
  // call picks up the rest. Zero means the file became shorter than expected.
  const ssize_t got = ::pread(stream.file_descriptor, piece, wanted, stream.next);
  if (got <= 0) {
    g_free(piece);
    // The promised length cannot be met: the connection is closed rather than padded.
    soup_message_body_complete(body);
    // Makes a further call end in the completed branch instead of reading again.
    stream.next = stream.end;
    return;
  }
  stream.next += got;
  // The body takes over the buffer and releases it with g_free, which is why it comes from
  // g_malloc.
  soup_message_body_append(body, SOUP_MEMORY_TAKE, piece, static_cast<gsize>(got));
}

// Runs on the server thread. Each early return must set an answer first, and from the open onwards
// must also close the descriptor, until a FileStream takes it over.
void handle_request(SoupServer*, SoupServerMessage* message, const char* path, GHashTable*, gpointer data) {
  const auto& state = *static_cast<const AssetServer::State*>(data);
  const std::string_view method = soup_server_message_get_method(message);
  if (method != "GET" && method != "HEAD") {
    answer_status(message, SOUP_STATUS_METHOD_NOT_ALLOWED);
    return;
  }
  // Only requests addressed to our loopback address: a page elsewhere cannot reach this server
  // through a rebound host name.
  SoupMessageHeaders* request_headers = soup_server_message_get_request_headers(message);
  const char* host = soup_message_headers_get_one(request_headers, "Host");
  if (host == nullptr || state.host_header != host) {
    answer_status(message, SOUP_STATUS_FORBIDDEN);
    return;
  }
  // The path as sent, still percent-encoded, so that an encoded "/" stays part of the file path.
  const char* encoded = g_uri_get_path(soup_server_message_get_uri(message));
  const std::string_view request_path = encoded != nullptr ? encoded : (path != nullptr ? path : "");
  if (!request_path.starts_with(state.prefix)) {
    answer_status(message, SOUP_STATUS_NOT_FOUND);
    return;
  }
  // What follows the prefix is one encoded segment: "%2Fhome%2Fa.jpg" decodes to the absolute path
  // "/home/a.jpg".
  const std::string_view file_part = request_path.substr(state.prefix.size());
  // NULL for a broken escape or an encoded NUL byte.
  GCharPtr decoded(g_uri_unescape_segment(file_part.data(), file_part.data() + file_part.size(), nullptr));
  if (!decoded) {
    answer_status(message, SOUP_STATUS_BAD_REQUEST);
    return;
  }
  // From here on only the path returned by the scope is used, not the requested one.
  const auto file = state.scope->resolve(fs::path(decoded.get()));
  if (!file) {
    answer_status(message, SOUP_STATUS_FORBIDDEN);
    return;
  }
  // O_NOFOLLOW makes the open fail if the last component is a symbolic link at this moment, and
  // O_CLOEXEC keeps the descriptor out of programs started meanwhile. fstat asks about the opened
  // descriptor, so type and size belong to the very file that is read.
  const int file_descriptor = ::open(file->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  struct stat info {};
  // A directory can be opened for reading too, so the type check is what rejects it.
  if (file_descriptor < 0 || ::fstat(file_descriptor, &info) != 0 || !S_ISREG(info.st_mode)) {
    if (file_descriptor >= 0) ::close(file_descriptor);
    answer_status(message, SOUP_STATUS_NOT_FOUND);
    return;
  }
  // The size is taken once; range and length are computed from it, and bytes appended later are
  // not sent.
  const goffset total = info.st_size;

  SoupMessageHeaders* headers = soup_server_message_get_response_headers(message);
  soup_message_headers_replace(headers, "Content-Type",
                               std::string(asset_file_mime_type(file->filename().string())).c_str());
  soup_message_headers_replace(headers, "Accept-Ranges", "bytes");
  soup_message_headers_replace(headers, "Cache-Control", "no-store");
  // Lets a page of that origin read the content from script although this server is another
  // origin; an empty setting sends no header.
  if (!state.allowed_origin.empty()) {
    soup_message_headers_replace(headers, "Access-Control-Allow-Origin", state.allowed_origin.c_str());
  }

  // Both bounds are inclusive and cover the whole file unless a range narrows them. An empty file
  // gives last = -1.
  goffset first = 0;
  goffset last = total - 1;
  guint status = SOUP_STATUS_OK;
  if (soup_message_headers_get_one(request_headers, "Range") != nullptr) {
    SoupRange* ranges = nullptr;
    int count = 0;
    // libsoup fills in open ends from the size: for 1000 bytes, both "bytes=900-" and "bytes=-100"
    // become 900 to 999.
    const bool parsed = soup_message_headers_get_ranges(request_headers, total, &ranges, &count);
    // libsoup passes a range that starts past the end of the file; it cannot be satisfied.
    const bool satisfiable =
        parsed && count >= 1 && ranges[0].start >= 0 && ranges[0].start <= ranges[0].end && ranges[0].end < total;
    // A malformed header is answered like an unsatisfiable one, and an empty file satisfies no
    // range. The array exists only if parsing succeeded, hence the check before freeing it.
    if (!satisfiable) {
      if (parsed) soup_message_headers_free_ranges(request_headers, ranges);
      ::close(file_descriptor);
      soup_message_headers_replace(headers, "Content-Range", fmt::format("bytes */{}", total).c_str());
      answer_status(message, SOUP_STATUS_REQUESTED_RANGE_NOT_SATISFIABLE);
      return;
    }
    // Media players ask for one range at a time; of several, the first is answered.
    first = ranges[0].start;
    last = ranges[0].end;
    soup_message_headers_free_ranges(request_headers, ranges);
    soup_message_headers_set_content_range(headers, first, last, total);
    status = SOUP_STATUS_PARTIAL_CONTENT;
  }
  // `last` is inclusive, hence the + 1: bytes 900 to 999 make a length of 100.
  soup_message_headers_set_content_length(headers, total == 0 ? 0 : last - first + 1);
  soup_server_message_set_status(message, status, nullptr);
  // HEAD gets the same status and headers as GET. No FileStream exists yet, so the descriptor is
  // closed by hand.
  if (method == "HEAD" || total == 0) {
    ::close(file_descriptor);
    soup_message_body_complete(soup_server_message_get_response_body(message));
    return;
  }
  // Read piece by piece as the client takes it: a whole video is never held in memory, and a file
  // that shrinks meanwhile ends the answer early instead of faulting a mapping.
  auto* stream = new FileStream{file_descriptor, first, last + 1};
  SoupMessageBody* body = soup_server_message_get_response_body(message);
  // Without this the body would keep each piece after sending it, and the whole file would pile up
  // in memory.
  soup_message_body_set_accumulate(body, FALSE);
  g_signal_connect(message, "wrote-chunk", G_CALLBACK(append_next_piece), stream);
  // Nothing else frees the stream; deleting it here also closes the file.
  g_signal_connect_swapped(message, "finished",
                           G_CALLBACK(+[](gpointer data) { delete static_cast<FileStream*>(data); }), stream);
  // wrote-chunk comes only after a chunk has been written, so the first piece has to be appended
  // by hand.
  append_next_piece(message, stream);
}

}  // namespace

// Looks at the text after the last dot, in lower case: "IMG.JPG" gives "image/jpeg", while
// "a.tar.gz" is looked up as "gz" and falls back to the generic type. The returned views point to
// string literals and stay valid.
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
  const auto dot = file_name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  const std::string extension = util::ascii_lowercase(file_name.substr(dot + 1));
  for (const auto& [known, type] : types) {
    if (known == extension) return type;
  }
  return "application/octet-stream";
}

AssetServer::AssetServer(std::unique_ptr<State> state) : state_(std::move(state)) {}

// Blocks the caller until the server listens or has failed; on success base_url() is ready at
// once.
std::expected<std::unique_ptr<AssetServer>, std::string> AssetServer::start(std::shared_ptr<const AssetScope> scope,
                                                                            std::string allowed_origin) {
  auto prefix = random_prefix();
  if (!prefix) return std::unexpected(prefix.error());
  auto state = std::make_unique<State>();
  state->scope = std::move(scope);
  state->allowed_origin = std::move(allowed_origin);
  state->prefix = "/" + *prefix + "/";
  state->context = g_main_context_new();
  state->loop = g_main_loop_new(state->context, FALSE);

  // The thread captures this local by reference, so start() must not return before the future has
  // its answer.
  std::promise<std::expected<guint, std::string>> listening;
  auto listened = listening.get_future();
  State* raw = state.get();
  try {
    state->thread = std::thread([raw, &listening] {
      // libsoup attaches its sources to the thread's default context, so this must precede the
      // listen call.
      g_main_context_push_thread_default(raw->context);
      raw->server = soup_server_new("server-header", nullptr, nullptr);
      soup_server_add_handler(raw->server, nullptr, handle_request, raw, nullptr);
      ErrorSlot error;
      // Port 0 lets the system pick a free one, which is then read back from the server's address.
      if (!soup_server_listen_local(raw->server, 0, SOUP_SERVER_LISTEN_IPV4_ONLY, error.out())) {
        listening.set_value(std::unexpected("the asset server cannot listen: " + error.message()));
        g_main_context_pop_thread_default(raw->context);
        return;
      }
      GSList* uris = soup_server_get_uris(raw->server);
      guint port = 0;
      if (uris != nullptr) port = static_cast<guint>(g_uri_get_port(static_cast<GUri*>(uris->data)));
      g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
      // Written before the address is handed out, so requests only ever read them.
      raw->host_header = fmt::format("127.0.0.1:{}", port);
      raw->base_url = "http://" + raw->host_header + raw->prefix;
      listening.set_value(port);
      // Requests are served inside this call, until the destructor quits the loop.
      g_main_loop_run(raw->loop);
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
    // The thread has already left its function or is about to; it must be joined before its
    // context is released, and destroying a joinable std::thread would end the program.
    state->thread.join();
    g_main_loop_unref(state->loop);
    g_main_context_unref(state->context);
    return std::unexpected(port.error());
  }
  // Moving the unique_ptr leaves the State where it is, so the pointer held by the thread stays
  // valid.
  return std::unique_ptr<AssetServer>(new AssetServer(std::move(state)));
}

// The quit goes through the server's context to its loop. The thread then disconnects and releases
// the server, still using the context, so both unrefs must wait for the join.
AssetServer::~AssetServer() {
  g_main_context_invoke(
      state_->context,
      [](gpointer loop) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      state_->loop);
  if (state_->thread.joinable()) state_->thread.join();
  g_main_loop_unref(state_->loop);
  g_main_context_unref(state_->context);
}

// Not changed after start() returns, so it can be read without a lock. It ends in "/", and the
// percent-encoded file path is appended to it.
const std::string& AssetServer::base_url() const { return state_->base_url; }

}  // namespace vlm::host::gtk
