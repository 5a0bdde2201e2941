// The rules of the verified-export documents as tables, the time-stamp query against the one
// openssl makes, and the staging folder names of builds that start in the same millisecond.

#include <gtest/gtest.h>

#include <unistd.h>

#include <fmt/format.h>

#include "export_test_support.hpp"
#include "util/sha256.hpp"
#include "verified_export/verified_documents.hpp"
#include "verified_export/verified_export.hpp"
#include "verified_export/verified_package.hpp"

namespace vlm::exporting {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view udid = "00008030-001A2B3C4D5E6F70";

// --- the document rules ---

TEST(VerifiedDocuments, AttachmentExtension) {
  struct Row {
    std::optional<std::string> mime;
    std::optional<std::string> name;
    std::optional<std::string> extension;
  };
  // The MIME type decides first: audio/mp4 gives m4a although the name ends in .mp4. Letter case,
  // parameters after the semicolon and surrounding white space do not count. A type that gives no
  // extension, such as application/octet-stream, leaves it to the name's last suffix in lower
  // case, and then markdown, a-b and an empty suffix are turned down.
  const std::vector<Row> rows = {
      {"Image/JPEG; name=x", std::nullopt, "jpg"},
      {" \u3000video/mpeg\t", "a.mpg", "mp4"},  // Unicode white space around it
      {"audio/mp4", "a.mp4", "m4a"},
      {"application/octet-stream", "IMG_1.HEIC", "heic"},
      {std::nullopt, "archive.tar.gz", "gz"},
      {std::nullopt, "notes.markdown", std::nullopt},
      {std::nullopt, "weird.a-b", std::nullopt},
      {std::nullopt, "trailing.", std::nullopt},
      {std::nullopt, "noextension", std::nullopt},
      {";", "x.PNG", "png"},
      {std::nullopt, std::nullopt, std::nullopt},
      {"text/x-vcard", std::nullopt, "vcf"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(attachment_extension(row.mime, row.name), row.extension)
        << row.mime.value_or("-") << " / " << row.name.value_or("-");
  }
}

TEST(VerifiedDocuments, SizeText) {
  // Below 1 MB the size is cut to whole KB with a minimum of 1, so 2047 bytes (1.999 KB) stay 1
  // KB. From there it is rounded, to whole MB and then to one decimal of GB, which is why one byte
  // short of 1 GB reads 1024 MB and 5,000,000,000 / 1,073,741,824 = 4.66 reads 4.7 GB.
  const std::vector<std::pair<std::uint64_t, std::string>> rows = {
      {0, "1 KB"},
      {100, "1 KB"},
      {2047, "1 KB"},
      {1'048'575, "1023 KB"},
      {1'048'576, "1 MB"},
      {1'572'864, "2 MB"},  // 1.5 MB: halves go to the even number
      {2'621'440, "2 MB"},  // 2.5 MB
      {3'670'016, "4 MB"},  // 3.5 MB
      {1'073'741'823, "1024 MB"},
      {1'073'741'824, "1.0 GB"},
      {1'342'177'280, "1.2 GB"},  // 1.25 GB
      {1'879'048'192, "1.8 GB"},  // 1.75 GB
      {1'449'551'462, "1.3 GB"},  // just below 1.35 GB
      {5'000'000'000, "4.7 GB"},
  };
  for (const auto& [bytes, text] : rows) EXPECT_EQ(size_text(bytes), text) << bytes;
}

TEST(VerifiedDocuments, ContentRootSortsByBytes) {
  std::vector<Artifact> artifacts = {
      {"transcript.pdf", 3, std::string(64, 'c')},
      {"attachments/1001.jpg", 1, std::string(64, 'a')},
      {"conversation.json", 2, std::string(64, 'b')},
      {"attachments/10000.jpg", 1, std::string(64, 'd')},
  };
  const std::string root = content_root_digest(artifacts);
  std::vector<std::string> order;
  // The call sorted the vector in place, which is what this loop reads back. After the shared
  // prefix attachments/100 the bytes 0 and 1 decide, so 10000.jpg comes before 1001.jpg.
  for (const auto& artifact : artifacts) order.push_back(artifact.path);
  EXPECT_EQ(order, (std::vector<std::string>{"attachments/10000.jpg", "attachments/1001.jpg", "conversation.json",
                                             "transcript.pdf"}));
  // One path:digest line per artifact, joined by newlines with none at the end.
  EXPECT_EQ(root, util::sha256_hex("attachments/10000.jpg:" + std::string(64, 'd') + "\nattachments/1001.jpg:" +
                                   std::string(64, 'a') + "\nconversation.json:" + std::string(64, 'b') +
                                   "\ntranscript.pdf:" + std::string(64, 'c')));
}

TEST(VerifiedDocuments, ScopeDescriptionAndTitle) {
  // With the first argument true only the count matters. Otherwise a trimmed label comes first
  // with the name in parentheses, the name stands alone when the label is blank or equal to it,
  // and the device identifier is used when both are absent.
  EXPECT_EQ(scope_description(true, 1, "Ann", std::string("ignored"), udid), "1 conversations");
  EXPECT_EQ(scope_description(true, 0, "", std::nullopt, udid), "0 conversations");
  EXPECT_EQ(scope_description(false, 1, "Ann", std::string("  Case 7 "), udid), "Case 7 (Ann)");
  EXPECT_EQ(scope_description(false, 1, "Ann", std::string("Ann"), udid), "Ann");
  EXPECT_EQ(scope_description(false, 1, "Ann", std::string(" \t "), udid), "Ann");
  EXPECT_EQ(scope_description(false, 1, "", std::string("Label"), udid), "Label");
  EXPECT_EQ(scope_description(false, 1, "", std::nullopt, udid), std::string(udid));

  // Fallback order of the title: a non-empty display name exactly as stored, then the participants
  // joined by commas, then the guid.
  messages::ConversationSummary chat;
  chat.guid = "chat-guid";
  EXPECT_EQ(chat_title(chat), "chat-guid");
  chat.participants = {"+1555", "bob@example.com"};
  EXPECT_EQ(chat_title(chat), "+1555, bob@example.com");
  chat.display_name = "";
  EXPECT_EQ(chat_title(chat), "+1555, bob@example.com");
  chat.display_name = " Team ";
  EXPECT_EQ(chat_title(chat), " Team ");
}

// The request is what openssl itself makes for the digest without a nonce.
TEST(VerifiedTimestamp, RequestMatchesOpenssl) {
  std::array<std::uint8_t, 32> digest{};
  // The bytes run from 0xA0 to 0xBF and all differ, so a swapped or lost one would show.
  for (std::size_t i = 0; i < digest.size(); ++i) digest[i] = static_cast<std::uint8_t>(0xA0 + i);
  const auto request = build_timestamp_request(digest);
  std::string hex;
  for (const auto byte : digest) hex += fmt::format("{:02x}", byte);
  testing::TempDir scratch;
  const fs::path query = scratch.path() / "q.tsq";
  // -cert asks for the signer's certificate in the reply, and -no_nonce is needed because a random
  // nonce would make the bytes differ on each run.
  ASSERT_TRUE(testing::run_tool(
      {"openssl", "ts", "-query", "-digest", hex, "-sha256", "-cert", "-no_nonce", "-out", query.string()}));
  EXPECT_EQ(std::string(request.begin(), request.end()), testing::read_text(query));
}

TEST(VerifiedStaging, NamesTakenInOneMillisecondGetASuffix) {
  testing::TempDir scratch;
  std::vector<std::string> names;
  // The earlier folders stay in place, so the second call finds the plain name taken and the third
  // finds both the plain name and -1 taken.
  for (int i = 0; i < 3; ++i) {
    auto dir = create_staging_dir(scratch.path(), 42);
    ASSERT_TRUE(dir) << dir.error();
    EXPECT_TRUE(fs::is_directory(*dir / "attachments"));
    names.push_back(dir->filename().string());
  }
  const std::string base = fmt::format("vlm-vexport-{}-42", ::getpid());
  EXPECT_EQ(names, (std::vector<std::string>{base, base + "-1", base + "-2"}));
}

}  // namespace
}  // namespace vlm::exporting
