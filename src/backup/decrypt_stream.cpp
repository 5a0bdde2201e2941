/*
 * Decrypts one file descriptor into another in fixed-size pieces, and judges whether a final block
 * carries valid padding. The loop fills a buffer, decrypts it in place, notes the outer plaintext
 * blocks and writes the piece out. Padding is left in the output, so a caller passes the returned
 * last block to the padding check and truncates the file itself. On failure, pieces already
 * written stay in the output, and discarding them is up to the caller.
 */
#include "backup/decrypt_stream.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "backup/aes.hpp"
#include "crypto_hot/crypto_hot.hpp"
#include "platform/folders.hpp"
#include "util/fd_io.hpp"

namespace vlm::backup {

namespace {

constexpr std::size_t aes_block_size = 16;
// A full buffer must end on a block boundary, or a piece in the middle of the file would split a
// block.
static_assert(decryption_chunk_bytes % aes_block_size == 0);

// Fills `buffer` from `in` until it is full or the file ends; the count read, or errno.
std::expected<std::size_t, int> read_fully(int in, std::span<std::uint8_t> buffer) {
  std::size_t filled = 0;
  // One read may return fewer bytes than asked, so it is repeated; otherwise a short read would
  // look like the file's end.
  while (filled < buffer.size()) {
    const ssize_t count = ::read(in, buffer.data() + filled, buffer.size() - filled);
    if (count < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (count == 0) break;
    filled += static_cast<std::size_t>(count);
  }
  return filled;
}

StreamFailure failure(StreamFailure::Side side, std::string text) { return {side, std::move(text)}; }

}  // namespace

std::expected<DecryptedStream, StreamFailure> decrypt_stream(int in, int out, std::span<const std::uint8_t, 32> key,
                                                             std::optional<std::uint64_t> max_bytes) {
  if (auto available = require_aes_instructions(); !available) {
    return std::unexpected(failure(StreamFailure::Side::decrypt, available.error()));
  }
  ::posix_fadvise(in, 0, 0, POSIX_FADV_SEQUENTIAL);
  // One decryptor serves the whole loop, because in CBC the first block of a piece depends on the
  // last ciphertext block of the piece before.
  crypto_hot::Aes256CbcDecryptor decryptor(key);
  std::vector<std::uint8_t> buffer(decryption_chunk_bytes);
  DecryptedStream result;
  while (true) {
    auto filled = read_fully(in, buffer);
    if (!filled) return std::unexpected(failure(StreamFailure::Side::read, platform::os_error_text(filled.error())));
    // Reached for an empty file, which succeeds with length 0, and for a file whose size is an
    // exact multiple of the chunk.
    if (*filled == 0) break;
    // Checked before the piece is decrypted or written. With a limit of 1500000, the first 1048576
    // bytes pass and a second full piece, making 2097152, is refused.
    if (max_bytes && result.length + *filled > *max_bytes) {
      return std::unexpected(failure(StreamFailure::Side::too_large, ""));
    }
    // Only the file's end can leave a piece short of a whole block.
    const auto piece = std::span(buffer).first(*filled);
    if (auto decrypted = decryptor.decrypt_in_place(piece); !decrypted) {
      return std::unexpected(failure(StreamFailure::Side::decrypt, decrypted.error()));
    }
    if (result.length == 0 && piece.size() >= aes_block_size) {
      std::memcpy(result.first.data(), piece.data(), aes_block_size);
    }
    if (piece.size() >= aes_block_size) {
      std::memcpy(result.last.data(), piece.data() + piece.size() - aes_block_size, aes_block_size);
    }
    if (const int code = util::write_all(out, piece); code != 0) {
      return std::unexpected(failure(StreamFailure::Side::write, platform::os_error_text(code)));
    }
    result.length += piece.size();
    if (*filled < buffer.size()) break;
  }
  return result;
}

std::optional<std::size_t> pkcs7_padding_length(std::span<const std::uint8_t, 16> last_block) {
  const std::size_t pad = last_block.back();
  // A block ending in 04 04 04 04 gives 4, and sixteen bytes of 16 give 16. One ending in 02 03 03
  // gives nothing, since its last three bytes aren't all 3.
  if (pad == 0 || pad > aes_block_size) return std::nullopt;
  const auto tail = last_block.last(pad);
  if (!std::all_of(tail.begin(), tail.end(), [&](std::uint8_t byte) { return byte == pad; })) return std::nullopt;
  return pad;
}

}  // namespace vlm::backup
