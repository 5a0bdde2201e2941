// crypto-hot against OpenSSL in the same run: PBKDF2 (both hashes) and AES-256-CBC decryption.
// After the usual table it prints, per pair, how many times faster crypto-hot is than OpenSSL.
#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include "crypto_hot/crypto_hot.hpp"
#include "ratio_reporter.hpp"

namespace {

using vlm::crypto_hot::aes256_cbc_decrypt;
using vlm::crypto_hot::pbkdf2_hmac_sha1;
using vlm::crypto_hot::pbkdf2_hmac_sha256;

// Each benchmark is registered under a shared name plus one of these tags, and the reporter is
// given the same tags to pair the runs.
const std::string ours_tag = "/crypto_hot";
const std::string reference_tag = "/openssl";

// Repeatable filler: byte i is seed + 131 * i modulo 256, so seed 1 starts 1, 132, 7.
std::vector<std::uint8_t> filled(std::size_t size, std::uint8_t seed) {
  std::vector<std::uint8_t> out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 131);
  return out;
}

const std::vector<std::uint8_t> password = filled(12, 1);
const std::vector<std::uint8_t> salt = filled(20, 2);

void pbkdf2_ours(benchmark::State& state, bool sha256) {
  const auto iterations = static_cast<std::uint32_t>(state.range(0));
  // The output is 32 bytes for both hashes. SHA-1 yields 20 bytes a block, so it needs two blocks
  // and twice the rounds, while SHA-256 needs one; the OpenSSL side asks for the same length.
  std::array<std::uint8_t, 32> out{};
  for (auto _ : state) {
    if (sha256) {
      pbkdf2_hmac_sha256(password, salt, iterations, out);
    } else {
      pbkdf2_hmac_sha1(password, salt, iterations, out);
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  // One item is one PBKDF2 iteration, so the rate reads as iterations per second.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void pbkdf2_openssl(benchmark::State& state, bool sha256) {
  const auto iterations = static_cast<int>(state.range(0));
  std::array<std::uint8_t, 32> out{};
  for (auto _ : state) {
    PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(password.data()), static_cast<int>(password.size()), salt.data(),
                      static_cast<int>(salt.size()), iterations, sha256 ? EVP_sha256() : EVP_sha1(),
                      static_cast<int>(out.size()), out.data());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

const std::array<std::uint8_t, 32> aes_key = [] {
  std::array<std::uint8_t, 32> key{};
  const auto bytes = filled(32, 3);
  std::copy(bytes.begin(), bytes.end(), key.begin());
  return key;
}();

// Both sides allocate their output, as a file read through crypto-hot does.
void cbc_decrypt_ours(benchmark::State& state) {
  // Sizes must be multiples of the 16-byte AES block; those registered in main are.
  const auto ciphertext = filled(static_cast<std::size_t>(state.range(0)), 4);
  for (auto _ : state) {
    auto plaintext = aes256_cbc_decrypt(aes_key, ciphertext);
    benchmark::DoNotOptimize(plaintext->data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void cbc_decrypt_openssl(benchmark::State& state) {
  const auto ciphertext = filled(static_cast<std::size_t>(state.range(0)), 4);
  const std::uint8_t iv[16] = {};
  // One context serves all iterations, so its allocation is not timed.
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  for (auto _ : state) {
    std::vector<std::uint8_t> plaintext(ciphertext.size());
    int written = 0;
    // Set up again each time, because CBC carries its chaining state from one call to the next.
    EVP_DecryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, aes_key.data(), iv);
    // The ciphertext is filler and not the encryption of a padded message, so a padding check
    // would fail at the end. With padding off, whole blocks come out of the update call and the
    // final call adds nothing.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_DecryptUpdate(ctx, plaintext.data(), &written, ciphertext.data(), static_cast<int>(ciphertext.size()));
    EVP_DecryptFinal_ex(ctx, plaintext.data() + written, &written);
    benchmark::DoNotOptimize(plaintext.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

}  // namespace

int main(int argc, char** argv) {
  // Checked before anything is registered, so on a processor without AES-NI the program ends
  // without timing either side.
  if (!vlm::crypto_hot::aes_ni_available()) {
    std::fprintf(stderr, "crypto_hot_bench: this processor has no AES-NI\n");
    return 1;
  }
  // Registers four runs, such as pbkdf2_sha1/crypto_hot and pbkdf2_sha1/openssl. The count is
  // fixed at three iterations because one run of ten million rounds is already long.
  for (const bool sha256 : {false, true}) {
    const std::string name = sha256 ? "pbkdf2_sha256" : "pbkdf2_sha1";
    benchmark::RegisterBenchmark((name + ours_tag).c_str(), pbkdf2_ours, sha256)
        ->Arg(10'000'000)  // the count real backups use
        ->Iterations(3)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((name + reference_tag).c_str(), pbkdf2_openssl, sha256)
        ->Arg(10'000'000)  // the count real backups use
        ->Iterations(3)
        ->Unit(benchmark::kMillisecond);
  }
  // No iteration count is set here, so the library chooses one for each size, from 4 KiB to 64
  // MiB.
  for (const std::int64_t size : {4096, 64 * 1024, 4 * 1024 * 1024, 64 * 1024 * 1024}) {
    benchmark::RegisterBenchmark(("aes256_cbc_decrypt" + ours_tag).c_str(), cbc_decrypt_ours)->Arg(size);
    benchmark::RegisterBenchmark(("aes256_cbc_decrypt" + reference_tag).c_str(), cbc_decrypt_openssl)->Arg(size);
  }

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // With tagged_over_other false the OpenSSL time is divided by ours: 6 s against 3 s prints as 2,
  // and a value below 1 means OpenSSL was faster.
  vlm::bench::RatioReporter reporter({
      .heading = "speed-up of crypto-hot over OpenSSL (OpenSSL time / crypto-hot time):",
      .tag = ours_tag,
      .other_tag = reference_tag,
      .tagged_over_other = false,
  });
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios();
  benchmark::Shutdown();
  return 0;
}
