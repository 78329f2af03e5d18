/*
 * Turns administrator-written markup into a reduced form by scanning it once and rebuilding the
 * output, so an accepted tag is written anew from its parsed parts and never copied from the
 * input. SanitizeMarkup drives the scan: ParseTag reads a candidate tag, the name lists decide
 * whether it is written, dropped alone or dropped with its content, and the text between tags goes
 * out through AppendText. SafeLink applies the same pass to a link's title and tests its address
 * separately. The functions share no mutable state, so calls need no particular order.
 */
#include "settings/markup.h"

#include <algorithm>
#include <cctype>
#include <vector>

namespace dravo::settings {

namespace {

bool Space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// `prefix` must be given in lower case, because only `s` is folded before the comparison.
bool StartsNoCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && Lower(s.substr(0, prefix.size())) == prefix;
}

// The length of the character reference at the start of `s` ("&amp;", "&#39;", "&#x27;"), 0 when
// there is none.
std::size_t ReferenceLength(std::string_view s) {
  // The shortest form accepted here has three characters, such as "&a;", so s[1] can be read below
  // without another check.
  if (s.size() < 3 || s[0] != '&') return 0;
  std::size_t i = 1;
  // Advances `i` over at most `max` matching characters and returns how many it took; a longer run
  // leaves `i` on a character that is not ";", so the final test refuses it.
  auto run = [&](auto is, std::size_t max) {
    const std::size_t from = i;
    while (i < s.size() && i - from < max && is(static_cast<unsigned char>(s[i]))) ++i;
    return i - from;
  };
  if (s[1] == '#') {
    ++i;
    std::size_t digits;
    if (i < s.size() && (s[i] == 'x' || s[i] == 'X')) {
      ++i;
      digits = run([](unsigned char c) { return std::isxdigit(c) != 0; }, 6);
    } else {
      digits = run([](unsigned char c) { return std::isdigit(c) != 0; }, 7);
    }
    if (digits == 0) return 0;
  } else {
    if (!std::isalpha(static_cast<unsigned char>(s[1]))) return 0;
    run([](unsigned char c) { return std::isalnum(c) != 0; }, 32);
  }
  // The length includes the ";": for "&#39;" the digits end at index 4, which gives 5.
  return i < s.size() && s[i] == ';' ? i + 1 : 0;
}

// Text with "<", ">" and '"' escaped, and "&" unless it starts a character reference.
void AppendText(std::string& out, std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '<') {
      out += "&lt;";
    } else if (c == '>') {
      out += "&gt;";
    } else if (c == '"') {
      out += "&quot;";
    } else if (c == '&') {
      const std::size_t n = ReferenceLength(text.substr(i));
      if (n == 0) {
        out += "&amp;";
      } else {
        out.append(text.substr(i, n));
        // The loop's own ++i supplies the last step: "&amp;" at index 0 has n = 5, so i becomes 4
        // and then 5.
        i += n - 1;
      }
    } else {
      out.push_back(c);
    }
  }
}

// The name is in lower case, the value as written, with its character references not decoded.
struct Attribute {
  std::string name, value;
};

// One parsed tag: "<name attr=value ...>" or "</name>"; `end` is the index after its ">".
struct Tag {
  bool closing = false;
  std::string name;
  std::vector<Attribute> attributes;
  std::size_t end = 0;
};

// The tag at `at` (a "<"); false when the text there is no tag.
bool ParseTag(std::string_view s, std::size_t at, Tag& tag) {
  std::size_t i = at + 1;
  if (i < s.size() && s[i] == '/') {
    tag.closing = true;
    ++i;
  }
  const std::size_t name_from = i;
  // A letter must follow at once, so "a < b" and "<3" stay text.
  if (i >= s.size() || !std::isalpha(static_cast<unsigned char>(s[i]))) return false;
  while (i < s.size() && std::isalnum(static_cast<unsigned char>(s[i]))) ++i;
  tag.name = Lower(s.substr(name_from, i - name_from));
  while (i < s.size()) {
    while (i < s.size() && (Space(s[i]) || s[i] == '/')) ++i;
    if (i >= s.size()) return false;
    if (s[i] == '>') {
      tag.end = i + 1;
      return true;
    }
    const std::size_t attr_from = i;
    while (i < s.size() && !Space(s[i]) && s[i] != '/' && s[i] != '>' && s[i] != '=') ++i;
    if (i == attr_from) ++i;  // a stray "=": skipped
    Attribute a{Lower(s.substr(attr_from, i - attr_from)), ""};
    while (i < s.size() && Space(s[i])) ++i;
    if (i < s.size() && s[i] == '=') {
      ++i;
      while (i < s.size() && Space(s[i])) ++i;
      if (i < s.size() && (s[i] == '"' || s[i] == '\'')) {
        const char quote = s[i++];
        const std::size_t close = s.find(quote, i);
        // A quote that is never closed makes the whole candidate text; a ">" inside a closed quote
        // does not end the tag.
        if (close == std::string_view::npos) return false;
        a.value = std::string(s.substr(i, close - i));
        i = close + 1;
      } else {
        const std::size_t value_from = i;
        while (i < s.size() && !Space(s[i]) && s[i] != '>') ++i;
        a.value = std::string(s.substr(value_from, i - value_from));
      }
    }
    tag.attributes.push_back(std::move(a));
  }
  return false;
}

bool Allowed(const std::string& name) {
  static const char* const names[] = {"a", "b", "i", "em", "strong", "span", "br", "p"};
  return std::any_of(std::begin(names), std::end(names), [&](const char* n) { return name == n; });
}

// Elements whose content is not text to show: removed whole.
bool DroppedWhole(const std::string& name) {
  static const char* const names[] = {"script", "style", "iframe", "object", "embed", "noscript",
                                      "template", "textarea", "title", "xmp", "noembed", "noframes"};
  return std::any_of(std::begin(names), std::end(names), [&](const char* n) { return name == n; });
}

void AppendTag(std::string& out, const Tag& tag) {
  if (tag.closing) {
    // "</br>" yields nothing, since br has no end tag.
    if (tag.name != "br") out += "</" + tag.name + ">";
    return;
  }
  out += "<" + tag.name;
  for (const auto& a : tag.attributes) {
    const bool link = tag.name == "a";
    if (a.name == "title" || (link && (a.name == "target" || a.name == "rel")) ||
        (link && a.name == "href" && IsWebAddress(a.value))) {
      out += " " + a.name + "=\"";
      // Values are always written in double quotes, so a '"' from a single-quoted value must be
      // escaped: title='a"b' becomes title="a&quot;b".
      AppendText(out, a.value);
      out += "\"";
    }
  }
  out += ">";
}

}  // namespace

bool IsWebAddress(std::string_view uri) {
  // The cast matters where char is signed: without it, UTF-8 bytes above 0x7F would be negative
  // and count as control characters.
  return (StartsNoCase(uri, "http://") || StartsNoCase(uri, "https://")) &&
         std::none_of(uri.begin(), uri.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; });
}

LinkField SafeLink(const LinkField& link) {
  LinkField out = link;
  out.title = SanitizeMarkup(link.title);
  const bool site_path = !link.uri.empty() && link.uri[0] == '/' &&
                         std::none_of(link.uri.begin(), link.uri.end(), [](char c) {
                           return static_cast<unsigned char>(c) < 0x20 || c == '\\';
                         });
  if (!IsWebAddress(link.uri) && !site_path) out.uri.clear();
  return out;
}

std::string SanitizeMarkup(std::string_view s) {
  std::string out;
  // Start of the text not yet written; `i` is only where the search for the next "<" resumes.
  std::size_t text_from = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t lt = s.find('<', i);
    if (lt == std::string_view::npos) break;
    if (s.substr(lt, 4) == "<!--") {
      AppendText(out, s.substr(text_from, lt - text_from));
      const std::size_t close = s.find("-->", lt + 4);
      // A comment without an end swallows the rest of the input.
      i = text_from = close == std::string_view::npos ? s.size() : close + 3;
      continue;
    }
    // Must be fresh for each candidate, as ParseTag only sets `closing` and appends attributes,
    // even when it then fails.
    Tag tag;
    if (!ParseTag(s, lt, tag)) {
      // `text_from` stays put, so this "<" is escaped with the text around it: "1 < 2 <b>" gives
      // "1 &lt; 2 <b>".
      i = lt + 1;
      continue;
    }
    AppendText(out, s.substr(text_from, lt - text_from));
    i = text_from = tag.end;
    if (Allowed(tag.name)) {
      AppendTag(out, tag);
    } else if (DroppedWhole(tag.name) && !tag.closing) {
      // Everything up to the element's own end tag goes, or the rest when it has none.
      const std::string lower = Lower(s.substr(tag.end));
      const std::size_t close = lower.find("</" + tag.name);
      if (close == std::string::npos) {
        i = text_from = s.size();
      } else {
        // `close` counts from tag.end, hence the sum. In "<script>x</script>y" tag.end is 8 and
        // close is 1, so the search starts at 9, finds ">" at 17 and scanning resumes at "y".
        const std::size_t gt = s.find('>', tag.end + close);
        i = text_from = gt == std::string_view::npos ? s.size() : gt + 1;
      }
    }
  }
  // Writes the tail after the last tag, or the entire input when it held none.
  AppendText(out, s.substr(text_from));
  return out;
}

}  // namespace dravo::settings
