#pragma once

#include <string>
#include <string_view>

// The markdown pages rendered by the server (phone previews): CommonMark with the GitHub
// extensions (tables, strikethrough, autolinks, task lists), a leading YAML front-matter block
// left out, every line break inside a paragraph a hard break, XHTML-style output.
//
// The output is placed into pages unescaped, so it is rendered in safe mode: raw HTML of the
// source is left out, and a link or image destination beginning with "javascript:",
// "vbscript:", "file:" or "data:" is written empty, except data images of type PNG, GIF, JPEG or
// WebP.
//
// Every heading gets an id from its source text trimmed: ASCII letters and digits stay (lower
// case), white space, "-" and "_" become "-", everything else is dropped; an empty result is
// "heading"; an id already used gets "-1", "-2", ... (the first that is free).
namespace dravo::controller::docs {

struct RenderedMarkdown {
  std::string content;  // the document
  // The headings as nested tight bulleted lists: a heading of level n under the latest of level
  // n - 1, an entry without text for each level a heading skips; "" without headings.
  std::string toc;
};

RenderedMarkdown RenderMarkdown(std::string_view text);

// `text` without a leading front-matter block (a line "---", YAML lines, a line "---").
std::string_view WithoutFrontMatter(std::string_view text);

// The id text of a heading's source (before the page makes it unique).
std::string HeadingId(std::string_view source);

// `text` escaped for HTML text and attribute values.
std::string EscapeHtml(std::string_view text);

}  // namespace dravo::controller::docs
