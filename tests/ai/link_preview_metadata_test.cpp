// Reading a page's preview out of its HTML text: one table of snippets, each with the URL that
// served it and the one field it decides.

#include "ai/link_preview_metadata.hpp"

#include <gtest/gtest.h>

namespace vlm::ai {
namespace {

enum class Field { title, description, image_url, site_name };

struct Case {
  const char* what;
  const char* html;
  std::optional<std::string> expected;
  Field field = Field::title;
  const char* final_url = "https://example.com/articles/page.html";
};

std::optional<std::string> field_of(const LinkPreview& preview, Field field) {
  switch (field) {
    case Field::title:
      return preview.title;
    case Field::description:
      return preview.description;
    case Field::image_url:
      return preview.image_url;
    case Field::site_name:
      return preview.site_name;
  }
  return std::nullopt;
}

const Case cases[] = {
    // How a tag may be written.
    {"property before content", R"(<meta property="og:title" content="A">)", "A"},
    {"content before property", R"(<meta content="A" property="og:title">)", "A"},
    {"upper-case tag and attributes", R"(<META PROPERTY="og:title" CONTENT="A">)", "A"},
    {"blanks around the equals sign", R"(<meta property = "og:title" content =  "A">)", "A"},
    {"single quotes", R"(<meta property='og:title' content='A'>)", "A"},
    {"other attributes between", R"(<meta data-x="1" property="og:title" lang="en" content="A" />)", "A"},
    {"attribute and content in different tags", R"(<meta property="og:title"><meta content="A">)", std::nullopt},
    {"an unquoted content is never found", R"(<meta property="og:title" content=A>)", std::nullopt},
    {"data-property counts for property", R"(<meta data-property="og:title" content="A">)", "A"},
    {"the value name matches literally", R"(<meta property="ogXtitle" content="A">)", std::nullopt},
    {"a double-quoted value is cut at an apostrophe", R"(<meta property="og:title" content="It's here">)", "It"},
    // Which tag wins.
    {"a later attribute-first tag wins over an earlier content-first one",
     R"(<meta content="B" property="og:title"><meta property="og:title" content="A">)", "A"},
    {"the first of two equal tags", R"(<meta property="og:title" content="A"><meta property="og:title" content="B">)",
     "A"},
    {"an empty og:title is empty, and the title element is not consulted",
     R"(<meta property="og:title" content=""><title>T</title>)", ""},
    {"og:title is not trimmed", R"(<meta property="og:title" content="  A ">)", "  A "},
    // The title element.
    {"title element when there is no og:title", "<html><title>Plain</title></html>", "Plain"},
    {"title element over several lines, trimmed", "<title lang=\"en\">\n  First\n  Second\n</title>",
     "First\n  Second"},
    {"a title of white space only is null", "<title> \n\t\xE2\x80\x83</title>", std::nullopt},
    {"title trimmed, then decoded", "<title> &lt;b&gt; </title>", "<b>"},
    // Entities.
    {"&amp;amp; decodes once per pass, to &amp;", R"(<meta property="og:title" content="a&amp;amp;b">)", "a&amp;b"},
    {"&amp;lt; becomes a less-than sign", R"(<meta property="og:title" content="&amp;lt;">)", "<"},
    {"the six entities", R"(<meta property="og:title" content="&lt;&gt;&#39;&apos;&amp;">)", "<>''&"},
    {"&quot; in a single-quoted value", R"(<meta property='og:title' content='say &quot;hi&quot;'>)", "say \"hi\""},
    {"numeric and other named entities stay", R"(<meta property="og:title" content="&#x27;&#8217;&nbsp;&copy;">)",
     "&#x27;&#8217;&nbsp;&copy;"},
    // Description.
    {"og:description", R"(<meta property="og:description" content="D"><meta name="description" content="P">)", "D",
     Field::description},
    {"the plain description without any og:description", R"(<meta content="P" name="description">)", "P",
     Field::description},
    {"an empty og:description keeps the plain one out",
     R"(<meta name="description" content="P"><meta property="og:description" content="">)", "", Field::description},
    {"the plain description needs the name attribute", R"(<meta property="description" content="P">)", std::nullopt,
     Field::description},
    {"no description", "<title>T</title>", std::nullopt, Field::description},
    // Image, resolved against the final URL.
    {"absolute og:image unchanged", R"(<meta property="og:image" content="https://cdn.example.net/a.png?x=1">)",
     "https://cdn.example.net/a.png?x=1", Field::image_url},
    {"og:image with a leading slash", R"(<meta property="og:image" content="/img/a.png">)",
     "https://example.com/img/a.png", Field::image_url},
    {"og:image relative to the page's folder", R"(<meta property="og:image" content="img/a.png">)",
     "https://example.com/articles/img/a.png", Field::image_url},
    {"og:image without a scheme", R"(<meta property="og:image" content="//cdn.example.net/a.png">)",
     "https://cdn.example.net/a.png", Field::image_url},
    {"og:image entities decoded before resolving", R"(<meta property="og:image" content="/a.png?x=1&amp;y=2">)",
     "https://example.com/a.png?x=1&y=2", Field::image_url},
    {"an absolute og:image gets a lower-case host", R"(<meta property="og:image" content="HTTPS://CDN.Example/Y.png">)",
     "https://cdn.example/Y.png", Field::image_url},
    {"so does one without a scheme", R"(<meta property="og:image" content="//CDN.Example/Y.png">)",
     "https://cdn.example/Y.png", Field::image_url},
    {"og:image text encoded as a browser requests it",
     "<meta property=\"og:image\" content=\" img/caf\xC3\xA9 1.png?s=a b \">",
     "https://example.com/articles/img/caf%C3%A9%201.png?s=a%20b", Field::image_url},
    {"an empty og:image is the page itself", R"(<meta property="og:image" content="">)",
     "https://example.com/articles/page.html", Field::image_url},
    {"no og:image", "<title>T</title>", std::nullopt, Field::image_url},
    {"an og:image whose host decodes to no UTF-8 text", R"(<meta property="og:image" content="https://h%aa/x.png">)",
     std::nullopt, Field::image_url},
    // Site name.
    {"og:site_name", R"(<meta property="og:site_name" content="Example News">)", "Example News", Field::site_name},
    {"without og:site_name, the host that served the page", "<title>T</title>", "news.example.org", Field::site_name,
     "https://news.example.org/after/redirect"},
};

TEST(LinkPreviewMetadata, ReadsEachFieldAsThePageWritesIt) {
  for (const auto& c : cases) {
    const LinkPreview preview = extract_link_preview(c.html, c.final_url);
    EXPECT_EQ(field_of(preview, c.field), c.expected) << c.what;
    EXPECT_EQ(preview.url, c.final_url) << c.what;
  }
}

TEST(LinkPreviewMetadata, RecordHasThePreviewFieldsInOrderWithNulls) {
  const LinkPreview preview =
      extract_link_preview(R"(<meta property="og:image" content="/i.png">)", "http://example.com/p");
  EXPECT_EQ(to_json(preview).dump(), R"({"url":"http://example.com/p","title":null,"description":null,)"
                                     R"("image_url":"http://example.com/i.png","site_name":"example.com"})");
}

TEST(LinkPreviewMetadata, PatternsEscapeTheValueNameAndKeepTheAttributeName) {
  const auto [attribute_first, content_first] = meta_content_patterns("og:ti.tle", "name");
  EXPECT_EQ(attribute_first, R"((?is)<meta[^>]*\bname\s*=\s*["']og\:ti\.tle["'][^>]*\bcontent\s*=\s*["']([^"']*)["'])");
  EXPECT_EQ(content_first, R"((?is)<meta[^>]*\bcontent\s*=\s*["']([^"']*)["'][^>]*\bname\s*=\s*["']og\:ti\.tle["'])");
  EXPECT_EQ(meta_content(R"(<meta property="og:ti.tle" content="x">)", "og:ti.tle"), "x");
  EXPECT_EQ(meta_content(R"(<meta property="og:tiXtle" content="x">)", "og:ti.tle"), std::nullopt);
}

}  // namespace
}  // namespace vlm::ai
