/*
 * Turns markdown text into an HTML body and a table of contents whose links point at the headings
 * in that body. RenderMarkdown drives the work: it cuts the front matter, parses with cmark-gfm,
 * walks the tree once to collect the headings with unique ids, then renders. The renderer writes
 * no ids itself, so WithIds adds them to the finished HTML by position, and RenderToc builds the
 * nested list from the same heading vector. Both therefore depend on that vector being in document
 * order.
 */
#include "controller/docs/markdown.h"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <vector>

namespace dravo::controller::docs {

namespace {

// WithIds looks for bare heading tags such as "<h2>". An option that adds attributes to them, such
// as CMARK_OPT_SOURCEPOS, would leave the headings without ids.
constexpr int kOptions = CMARK_OPT_HARDBREAKS;  // safe by default: no CMARK_OPT_UNSAFE

// Registration changes global state of the library, so it runs once per process even when several
// requests render at the same time.
void RegisterExtensions() {
  static std::once_flag once;
  std::call_once(once, [] { cmark_gfm_core_extensions_ensure_registered(); });
}

struct ParserFree {
  void operator()(cmark_parser* p) const { cmark_parser_free(p); }
};
struct NodeFree {
  void operator()(cmark_node* n) const { cmark_node_free(n); }
};
struct IterFree {
  void operator()(cmark_iter* i) const { cmark_iter_free(i); }
};

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Element k - 1 is line k, to match the 1-based line numbers of the parser. A text ending in a
// newline yields a last empty line, and an empty text yields one empty line. The views point into
// `text`, which must outlive them.
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    const auto nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

// The text of an ATX heading line without its opening and closing "#" runs.
std::string_view AtxText(std::string_view line) {
  line = Trim(line);
  while (!line.empty() && line.front() == '#') line.remove_prefix(1);
  line = Trim(line);
  std::size_t end = line.size();
  while (end > 0 && line[end - 1] == '#') --end;
  if (end == 0) return {};
  // A closing run of "#" counts only after white space: "## Title ##" gives "Title", while "# C#"
  // keeps "C#".
  if (end < line.size() && IsSpace(line[end - 1])) line = line.substr(0, end);
  return Trim(line);
}

// The heading's source text from the parsed lines.
std::string HeadingSource(cmark_node* h, const std::vector<std::string_view>& lines) {
  // The parser counts lines and columns from 1. In a block quote the heading starts further right:
  // for "> ## Foo" the column is 3, so two characters are skipped and "## Foo" remains.
  const int first = cmark_node_get_start_line(h), last = cmark_node_get_end_line(h);
  const int column = cmark_node_get_start_column(h);
  auto line_at = [&](int n) -> std::string_view {
    if (n < 1 || static_cast<std::size_t>(n) > lines.size()) return {};
    std::string_view l = lines[static_cast<std::size_t>(n - 1)];
    const auto skip = static_cast<std::size_t>(column > 1 ? column - 1 : 0);
    return skip < l.size() ? l.substr(skip) : std::string_view{};
  };
  // A heading on one line is the ATX form, because a setext heading needs at least a text line and
  // its underline.
  if (last <= first) return std::string(AtxText(line_at(first)));
  // A setext heading: its text lines, without the underline.
  std::string out;
  for (int n = first; n < last; ++n) {
    if (!out.empty()) out += '\n';
    out += Trim(line_at(n));
  }
  return out;
}

// The plain text of a heading's inline content.
void PlainText(cmark_node* node, std::string& out) {
  // Emphasis, links and other containers are entered recursively, so "**Use** `x`" gives "Use x".
  // Line breaks become spaces to keep the entry on one line.
  for (cmark_node* c = cmark_node_first_child(node); c; c = cmark_node_next(c)) {
    switch (cmark_node_get_type(c)) {
      case CMARK_NODE_TEXT:
      case CMARK_NODE_CODE:
        if (const char* lit = cmark_node_get_literal(c)) out += lit;
        break;
      case CMARK_NODE_SOFTBREAK:
      case CMARK_NODE_LINEBREAK:
        out += ' ';
        break;
      default:
        PlainText(c, out);
    }
  }
}

struct Heading {
  int level = 1;
  std::string id;
  std::string text;
};

// `heading` points into the vector given to RenderToc, which must stay unchanged while the tree
// exists.
struct TocEntry {
  const Heading* heading = nullptr;  // nullptr: a level the headings skipped
  std::vector<std::unique_ptr<TocEntry>> children;
};

void RenderList(const std::vector<std::unique_ptr<TocEntry>>& entries, std::string& out) {
  out += "<ul>\n";
  for (const auto& e : entries) {
    out += "<li>";
    if (e->heading) {
      out += "<a href=\"#" + EscapeHtml(e->heading->id) + "\">" + EscapeHtml(e->heading->text) + "</a>";
    }
    if (!e->children.empty()) {
      out += "\n";
      RenderList(e->children, out);
    }
    out += "</li>\n";
  }
  out += "</ul>\n";
}

std::string RenderToc(const std::vector<Heading>& headings) {
  if (headings.empty()) return "";
  std::vector<std::unique_ptr<TocEntry>> top;
  // latest[l] is the entry that takes children of level l + 1; index 0 is unused. The raw pointers
  // stay valid when the child vectors grow, because each entry has its own allocation.
  TocEntry* latest[7] = {};
  for (const auto& h : headings) {
    const int level = h.level < 1 ? 1 : h.level > 6 ? 6 : h.level;
    // Fills skipped levels so that the parent always exists. If the first heading has level 3,
    // empty entries for levels 1 and 2 are created above it.
    for (int l = 1; l < level; ++l) {
      if (latest[l]) continue;
      auto filler = std::make_unique<TocEntry>();
      latest[l] = filler.get();
      (l == 1 ? top : latest[l - 1]->children).push_back(std::move(filler));
    }
    auto entry = std::make_unique<TocEntry>();
    entry->heading = &h;
    latest[level] = entry.get();
    (level == 1 ? top : latest[level - 1]->children).push_back(std::move(entry));
    // Closes the deeper levels of the previous section. For levels 1, 3, 2, 3 the last heading
    // goes under the level 2 heading and not under the earlier filler.
    for (int l = level + 1; l <= 6; ++l) latest[l] = nullptr;
  }
  std::string out;
  RenderList(top, out);
  return out;
}

// Puts the ids on the heading elements of the rendered document, in document order. In safe
// mode "<hN>" occurs in the output only as a heading's start tag (source text is escaped).
std::string WithIds(const std::string& html, const std::vector<Heading>& headings) {
  std::string out;
  out.reserve(html.size() + headings.size() * 24);
  std::size_t pos = 0, next = 0;
  while (next < headings.size()) {
    const auto at = html.find("<h", pos);
    if (at == std::string::npos) break;
    // Accepts "<h1>" to "<h6>" and passes over tags such as "<hr />". "<h2>" with the id "intro"
    // becomes "<h2 id="intro">".
    if (at + 3 < html.size() && html[at + 2] >= '1' && html[at + 2] <= '6' && html[at + 3] == '>') {
      out.append(html, pos, at + 3 - pos);
      out += " id=\"" + EscapeHtml(headings[next++].id) + "\">";
      pos = at + 4;
    } else {
      out.append(html, pos, at + 2 - pos);
      pos = at + 2;
    }
  }
  out.append(html, pos, std::string::npos);
  return out;
}

}  // namespace

std::string EscapeHtml(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Works in one pass over the source, so the "&" of an entity just written is not escaped again.
  // Both quote characters are covered, for attributes in either style.
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// Returns a view into `text`. Without a complete block the input comes back unchanged, including a
// byte order mark; "---", "title: x", "---", "# A" on four lines gives "# A".
std::string_view WithoutFrontMatter(std::string_view text) {
  std::string_view body = text;
  if (body.substr(0, 3) == "\xEF\xBB\xBF") body.remove_prefix(3);
  auto first_end = body.find('\n');
  // Trim allows trailing white space or a carriage return after the dashes; the extra prefix test
  // refuses an indented opening line.
  if (first_end == std::string_view::npos || Trim(body.substr(0, first_end)) != "---" ||
      body.substr(0, 3) != "---")
    return text;
  std::size_t start = first_end + 1;
  while (start < body.size()) {
    const auto nl = body.find('\n', start);
    std::string_view line = body.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.substr(0, 3) == "---" && Trim(line) == "---") {
      return nl == std::string_view::npos ? std::string_view{} : body.substr(nl + 1);
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  // The opening line was never closed, so it is ordinary markdown and nothing may be cut.
  return text;
}

std::string HeadingId(std::string_view source) {
  std::string id;
  // Separators are not merged: "a - b" becomes "a---b". Bytes outside ASCII are dropped, so a
  // heading written only in Chinese ends as "heading".
  for (char ch : Trim(source)) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) id += ch;
    else if (c >= 'A' && c <= 'Z') id += static_cast<char>(c - 'A' + 'a');
    else if (IsSpace(ch) || ch == '-' || ch == '_') id += '-';
  }
  return id.empty() ? "heading" : id;
}

RenderedMarkdown RenderMarkdown(std::string_view text) {
  RegisterExtensions();
  const std::string_view body = WithoutFrontMatter(text);
  std::unique_ptr<cmark_parser, ParserFree> parser(cmark_parser_new(kOptions));
  if (!parser) throw std::bad_alloc();
  for (const char* name : {"table", "strikethrough", "autolink", "tasklist"}) {
    if (cmark_syntax_extension* ext = cmark_find_syntax_extension(name)) {
      cmark_parser_attach_syntax_extension(parser.get(), ext);
    }
  }
  // The parser must get the same `body` that Lines splits below. Feeding `text` would shift the
  // line numbers by the length of the front matter, and the ids would come from the wrong lines.
  cmark_parser_feed(parser.get(), body.data(), body.size());
  std::unique_ptr<cmark_node, NodeFree> doc(cmark_parser_finish(parser.get()));
  if (!doc) throw std::bad_alloc();

  const auto lines = Lines(body);
  std::vector<Heading> headings;
  std::set<std::string> used;
  {
    std::unique_ptr<cmark_iter, IterFree> it(cmark_iter_new(doc.get()));
    cmark_event_type ev;
    while ((ev = cmark_iter_next(it.get())) != CMARK_EVENT_DONE) {
      cmark_node* node = cmark_iter_get_node(it.get());
      // The iterator reports a heading on entering and on leaving; taking both would list it
      // twice.
      if (ev != CMARK_EVENT_ENTER || cmark_node_get_type(node) != CMARK_NODE_HEADING) continue;
      Heading h;
      h.level = cmark_node_get_heading_level(node);
      std::string id = HeadingId(HeadingSource(node, lines));
      if (used.count(id)) {
        // Candidates are tested too, since a heading may already own the suffixed form: "A",
        // "A-1", "A" get "a", "a-1" and "a-2".
        for (int n = 1;; ++n) {
          std::string candidate = id + "-" + std::to_string(n);
          if (!used.count(candidate)) {
            id = std::move(candidate);
            break;
          }
        }
      }
      used.insert(id);
      h.id = std::move(id);
      PlainText(node, h.text);
      headings.push_back(std::move(h));
    }
  }

  // The extension list belongs to the parser, so the parser has to live until rendering is done.
  // Without the list, nodes such as tables would lack their renderer.
  char* html = cmark_render_html(doc.get(), kOptions, cmark_parser_get_syntax_extensions(parser.get()));
  if (!html) throw std::bad_alloc();
  std::string rendered(html);
  // The buffer comes from cmark's allocator and goes back through it, after the text has been
  // copied.
  cmark_get_default_mem_allocator()->free(html);
  return {WithIds(rendered, headings), RenderToc(headings)};
}

}  // namespace dravo::controller::docs
