// The markdown render of the phone pages, the name order of the document sites and the small
// rules they share, without a server.
#include <gtest/gtest.h>

#include <string>

#include "controller/docs/common.h"
#include "controller/docs/markdown.h"

namespace dravo::controller::docs {
namespace {

// Ids come from the heading's source: ASCII letters and digits lowered, white space, "-" and
// "_" as "-", the rest dropped; "heading" when nothing is left; repeats numbered from 1.
TEST(Markdown, HeadingIdsAndContents) {
  const auto r = RenderMarkdown(
      "# Hello World\n\n## 中文标题\n\n## Hello World\n\n#### Deep_one\n\n# Hello World\n\nSetext *Title*\n---\n");
  EXPECT_NE(r.content.find("<h1 id=\"hello-world\">Hello World</h1>"), std::string::npos) << r.content;
  EXPECT_NE(r.content.find("<h2 id=\"heading\">中文标题</h2>"), std::string::npos) << r.content;
  EXPECT_NE(r.content.find("<h2 id=\"hello-world-1\">Hello World</h2>"), std::string::npos) << r.content;
  EXPECT_NE(r.content.find("<h4 id=\"deep-one\">Deep_one</h4>"), std::string::npos) << r.content;
  EXPECT_NE(r.content.find("<h1 id=\"hello-world-2\">Hello World</h1>"), std::string::npos) << r.content;
  EXPECT_NE(r.content.find("<h2 id=\"setext-title\">Setext <em>Title</em></h2>"), std::string::npos) << r.content;
  // Level 4 under the latest level 2, with an entry without text for the skipped level 3.
  EXPECT_EQ(r.toc,
            "<ul>\n"
            "<li><a href=\"#hello-world\">Hello World</a>\n<ul>\n"
            "<li><a href=\"#heading\">中文标题</a></li>\n"
            "<li><a href=\"#hello-world-1\">Hello World</a>\n<ul>\n<li>\n<ul>\n"
            "<li><a href=\"#deep-one\">Deep_one</a></li>\n</ul>\n</li>\n</ul>\n</li>\n</ul>\n</li>\n"
            "<li><a href=\"#hello-world-2\">Hello World</a>\n<ul>\n"
            "<li><a href=\"#setext-title\">Setext Title</a></li>\n</ul>\n</li>\n"
            "</ul>\n");
  EXPECT_EQ(RenderMarkdown("no headings\n").toc, "");
  // A document that starts below level 1 gets an entry without text for it.
  EXPECT_EQ(RenderMarkdown("## Two\n").toc, "<ul>\n<li>\n<ul>\n<li><a href=\"#two\">Two</a></li>\n</ul>\n</li>\n</ul>\n");
  EXPECT_EQ(HeadingId("  A-b_c  d!é "), "a-b-c--d");
  EXPECT_EQ(HeadingId("!!!"), "heading");
}

// Front matter is left out; line breaks are hard; the GitHub extensions are on; XHTML output.
TEST(Markdown, ExtensionsAndFrontMatter) {
  const auto r = RenderMarkdown(
      "---\ntitle: secret-meta\n---\nline one\nline two\n\n| a | b |\n|---|---|\n| ~~x~~ | y |\n\n"
      "- [x] done\n- [ ] open\n\nsee www.example.com\n\n***\n");
  EXPECT_EQ(r.content.find("secret-meta"), std::string::npos) << r.content;
  EXPECT_NE(r.content.find("line one<br />\nline two"), std::string::npos) << r.content;
  EXPECT_NE(r.content.find("<table>"), std::string::npos);
  EXPECT_NE(r.content.find("<del>x</del>"), std::string::npos);
  EXPECT_NE(r.content.find("checked=\"\" disabled=\"\" />"), std::string::npos) << r.content;
  EXPECT_NE(r.content.find("<a href=\"http://www.example.com\">www.example.com</a>"), std::string::npos);
  EXPECT_NE(r.content.find("<hr />"), std::string::npos);
  EXPECT_EQ(WithoutFrontMatter("---\nno end\n"), "---\nno end\n");
  EXPECT_EQ(WithoutFrontMatter("---\na: 1\n---\nbody"), "body");
}

// Safe mode: raw HTML is left out and dangerous destinations are emptied, also inside tables.
TEST(Markdown, HostileInput) {
  const auto r = RenderMarkdown(
      "| a | b |\n|---|---|\n| <script>alert(1)</script> | <img src=x onerror=alert(2)> |\n"
      "| [j](javascript:alert(3)) | [d](data:text/html;base64,PHNjcmlwdD4=) |\n"
      "| [v](VBScript:x) | ![ok](data:image/png;base64,iVBO) |\n\n<div onclick=\"x()\">raw</div>\n\n"
      "# <h1>inner</h1>\n");
  for (const char* bad : {"<script", "onerror", "javascript:", "data:text/html", "onclick", "VBScript", "<h1>inner"}) {
    EXPECT_EQ(r.content.find(bad), std::string::npos) << bad << " in " << r.content;
  }
  EXPECT_NE(r.content.find("<a href=\"\">j</a>"), std::string::npos) << r.content;
  EXPECT_NE(r.content.find("<a href=\"\">d</a>"), std::string::npos) << r.content;
  EXPECT_NE(r.content.find("src=\"data:image/png;base64,iVBO\""), std::string::npos) << r.content;
  EXPECT_EQ(r.toc.find("<h1>"), std::string::npos) << r.toc;
}

// The menu order: digit runs met at the same position compare as numbers, only within the
// shorter name; otherwise UTF-8 bytes.
TEST(NameOrder, Cases) {
  struct Case {
    const char* a;
    const char* b;
    bool a_first, b_first;
  } cases[] = {
      {"第2章", "第10章", true, false}, {"x10", "x2", true, false},   {"1", "10", false, false},
      {"a1b", "a1c", true, false},     {"Zeta", "alpha", true, false}, {"b", "a", false, true},
      {"v99999999999999999999", "v9", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NameBefore(c.a, c.b), c.a_first) << c.a << " before " << c.b;
    EXPECT_EQ(NameBefore(c.b, c.a), c.b_first) << c.b << " before " << c.a;
  }
}

TEST(DocsRules, NamesAndAliases) {
  EXPECT_EQ(WithoutMd("guide.md.md"), "guide");
  EXPECT_EQ(WithoutMd("my.mdnotes.md"), "mynotes");
  for (const char* bad : {"", ".", "..", "a/b", "a\\b", "a\x01" "b", "a\x7f"}) EXPECT_FALSE(AliasSegment(bad)) << bad;
  for (const char* good : {"guide", "with space", "文档", "a.b"}) EXPECT_TRUE(AliasSegment(good)) << good;
}

}  // namespace
}  // namespace dravo::controller::docs
