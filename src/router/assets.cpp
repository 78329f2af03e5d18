/*
 * Serves the embedded files and renders the embedded HTML templates. LoadStaticFiles and
 * LoadTemplates build two tables from the same list of embedded files, and the handlers and render
 * functions then look up their entries there without locking. Loading therefore has to finish
 * before requests are handled. A static request goes from key to entry, then perhaps to a
 * compressed form of it, then through the ETag check, and leaves either by sendfile or from
 * memory. Pages are rendered from template text and can be sent with RevalidatedPage.
 */
#include "router/assets.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <mstch/mstch.hpp>
#include <nlohmann/json.hpp>
#include <cctype>
#include <cerrno>
#include <stdexcept>

#include "utils/embed.h"
#include "utils/utils.h"

namespace dravo::embedded {
const std::vector<utils::EmbeddedFile>& assets();
}

namespace dravo::router {

namespace {

// Entries point at one another through `brotli` and `gzip`, which works because std::map never
// moves its nodes. std::less<> lets a string_view be looked up without building a string.
std::map<std::string, StaticFile, std::less<>> g_static;
// Holds the template source text, which is handed to mstch::render again for each page.
std::map<std::string, std::string, std::less<>> g_templates;

std::string Sha256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // Writes 32 bytes for SHA-256 and sets `len` to match, so the result has 64 hex digits.
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return utils::HexLower(md, len);
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The suffix table of "/assets/", tested in this order and case-sensitively.
std::string_view AssetType(std::string_view path) {
  static const std::pair<std::string_view, std::string_view> table[] = {
      {".css", "text/css"},
      {".js", "application/javascript"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".svg", "image/svg+xml"},
      {".wasm", "application/wasm"},
      {".ttf", "font/ttf"},
      {".otf", "application/vnd.oasis.opendocument.formula-template"},
  };
  for (const auto& [suffix, type] : table)
    if (EndsWith(path, suffix)) return type;
  return "application/octet-stream";
}

// Files at least this large go out by sendfile(2) from one in-memory file that holds them all,
// so that their bytes are not copied through the process for every reply; smaller ones leave
// with their head in one send.
constexpr std::size_t kSendfileFrom = 64 << 10;
// Descriptor of the in-memory file shared by the large entries, or -1 when there is none. Entries
// store a copy of this number, so it must stay open as long as they are in use.
int g_copies = -1;

// Writes the whole of `data` at offset `at`, or returns false. A short write is continued: if
// 60000 of 100000 bytes went out, the next round writes the remaining 40000 at `at` + 60000.
bool WriteAt(int fd, std::string_view data, off_t at) {
  while (!data.empty()) {
    const ssize_t n = ::pwrite(fd, data.data(), data.size(), at);
    if (n < 0 && errno == EINTR) continue;
    // Zero counts as failure too, otherwise a write that makes no progress would loop forever.
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
    at += n;
  }
  return true;
}

}  // namespace

void LoadStaticFiles() {
  // Clearing ends the life of the entries that FindStaticFile handed out, and the next line closes
  // their descriptor, so this must not run while a reply is being sent.
  g_static.clear();
  if (g_copies >= 0) ::close(g_copies);
  // Without the in-memory file every reply is sent from the embedded bytes.
  g_copies = ::memfd_create("dravo-assets", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  off_t at = 0;
  for (const auto& f : embedded::assets()) {
    // Content is a view of the embedded bytes, not a copy; only the hash is computed here.
    StaticFile file{f.view(), Sha256Hex(f.view())};
    // 64 KiB (65536 bytes) is the smallest size copied. When a write fails, `at` stays put, so the
    // next large file overwrites the partial bytes and this one is sent from Content.
    if (g_copies >= 0 && file.Content.size() >= kSendfileFrom && WriteAt(g_copies, file.Content, at)) {
      file.fd = g_copies;
      file.offset = at;
      at += static_cast<off_t>(file.Content.size());
    }
    g_static[f.path] = std::move(file);
  }
  // Each compressed form beside the file it was made from (map nodes stay where they are).
  for (auto& [key, file] : g_static) {
    // Runs after the table is complete, so the order of the embedded list does not matter. Each
    // suffix is paired with the member to set: "x.js.br" sets `brotli` on "x.js".
    for (const auto& [suffix, slot] : {std::pair{std::string_view(".br"), &StaticFile::brotli},
                                       std::pair{std::string_view(".gz"), &StaticFile::gzip}}) {
      if (!EndsWith(key, suffix)) continue;
      auto plain = g_static.find(std::string_view(key).substr(0, key.size() - suffix.size()));
      // A compressed file without its plain counterpart stays reachable under its own key.
      if (plain != g_static.end()) plain->second.*slot = &file;
    }
  }
  // Sealed: nothing can change what the replies send.
  if (g_copies >= 0) ::fcntl(g_copies, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
}

const StaticFile* FindStaticFile(std::string_view key) {
  auto it = g_static.find(key);
  return it == g_static.end() ? nullptr : &it->second;
}

void LoadTemplates() {
  g_templates.clear();
  for (const auto& f : embedded::assets()) {
    std::string_view path = f.path;
    const bool nested = path.find('/') != std::string_view::npos;
    // The 5 is the length of "docs/". "index.html" and "docs/error.html" pass, while
    // "docs/a/b.html" has a second slash and is skipped, as is a page in another folder.
    if ((nested && (path.rfind("docs/", 0) != 0 || path.find('/', 5) != std::string_view::npos)) ||
        !EndsWith(path, ".html"))
      continue;
    std::string text(f.view());
    // A template that does not parse stops the start-up here rather than at its first request.
    try {
      // A trial run with no data; its output is dropped.
      mstch::render(text, mstch::map{});
    } catch (const std::exception& e) {
      throw std::runtime_error("template " + std::string(path) + ": " + e.what());
    }
    g_templates[std::string(path)] = std::move(text);
  }
}

std::string RenderTemplate(const std::string& name, const std::map<std::string, std::string>& values) {
  auto it = g_templates.find(name);
  if (it == g_templates.end()) throw std::out_of_range("no template " + name);
  mstch::map data;
  for (const auto& [k, v] : values) data.emplace(k, v);
  return mstch::render(it->second, data);
}

namespace {

// Converts recursively, so nested objects and arrays keep their shape for the template's sections.
mstch::node ToNode(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::object: {
      mstch::map m;
      for (const auto& [k, v] : j.items()) m.emplace(k, ToNode(v));
      return m;
    }
    case nlohmann::json::value_t::array: {
      mstch::array a;
      for (const auto& v : j) a.push_back(ToNode(v));
      return a;
    }
    case nlohmann::json::value_t::boolean:
      return j.get<bool>();
    case nlohmann::json::value_t::null:
      // A section on a null value is skipped, just as for false.
      return false;
    case nlohmann::json::value_t::string:
      return j.get<std::string>();
    default:
      // Numbers end up here, so 12 becomes "12" and 0 becomes the text "0", not false. Strings
      // have their own case because dump() would put quotes around them.
      return j.dump();
  }
}

}  // namespace

std::string RenderPage(const std::string& name, const nlohmann::json& data) {
  auto it = g_templates.find(name);
  if (it == g_templates.end()) throw std::out_of_range("no template " + name);
  return mstch::render(it->second, ToNode(data));
}

std::string ScriptJson(const nlohmann::json& value) {
  // Invalid UTF-8 is replaced instead of making dump() throw. Other non-ASCII text stays as raw
  // bytes, which is why the loop has to look for U+2028 and U+2029 as byte sequences.
  const std::string text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string out;
  out.reserve(text.size() + 16);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char ch = text[i];
    if (ch == '<') out += "\\u003c";
    else if (ch == '>') out += "\\u003e";
    else if (ch == '&') out += "\\u0026";
    else if (ch == '\xE2' && i + 2 < text.size() && text[i + 1] == '\x80' && (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
      out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      // Skips the last two bytes of the three-byte sequence; the loop's own step passes the first.
      i += 2;
    } else {
      out += ch;
    }
  }
  return out;
}

bool AcceptsEncoding(std::string_view accept, std::string_view coding) {
  auto trim = [](std::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    return v;
  };
  auto same = [](std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
        return false;
    return true;
  };
  // `named` records the coding itself and `star` the wildcard. They are kept apart because an
  // explicit refusal beats "*" wherever it stands: "*, br;q=0" refuses br but accepts gzip.
  bool named = false, star = false;
  while (!accept.empty()) {
    const auto comma = accept.find(',');
    std::string_view item = accept.substr(0, comma);
    // Without a further comma the rest becomes empty, which ends the loop after the current item.
    accept = comma == std::string_view::npos ? std::string_view{} : accept.substr(comma + 1);
    const auto semi = item.find(';');
    const std::string_view name = trim(item.substr(0, semi));
    bool zero = false;
    if (semi != std::string_view::npos) {
      std::string_view param = trim(item.substr(semi + 1));
      if (param.size() >= 2 && (param[0] == 'q' || param[0] == 'Q') && param[1] == '=') {
        param.remove_prefix(2);
        // "0", "0.", "0.0", "0.00", "0.000": refused.
        zero = !param.empty() && param.find_first_not_of("0.") == std::string_view::npos && param[0] == '0';
      }
    }
    if (same(name, coding)) {
      if (zero) return false;
      named = true;
    } else if (name == "*") {
      star = !zero;
    }
  }
  return named || star;
}

namespace {

// Files of the browser application named after their content.
bool ContentNamed(std::string_view key) { return key.rfind("assets/h/", 0) == 0; }

}  // namespace

void staticHandler(Context& ctx) {
  std::string key = ctx.Param("filepath");
  // Keys in the table have no leading slash, so "/index.html" has to become "index.html" to match.
  if (!key.empty() && key.front() == '/') key.erase(0, 1);
  // Only exact keys of the table are served, so no path can reach outside the embedded folder.
  const StaticFile* file = FindStaticFile(key);
  if (!file) {
    ctx.Status(404);
    return;
  }
  const char* encoding = nullptr;
  if (file->brotli || file->gzip) {
    // Set even when the plain bytes go out, so that a cache does not give one client's form to
    // another that accepts different codings.
    ctx.SetHeader("Vary", "Accept-Encoding");
    const std::string accept = ctx.Header("Accept-Encoding");
    if (file->brotli && AcceptsEncoding(accept, "br")) {
      // `file` now means the compressed form, so the ETag, descriptor and size below are its own.
      // `key` keeps the plain name, so the content type is still that of the original. Brotli is
      // tried first and wins when both are accepted.
      file = file->brotli;
      encoding = "br";
    } else if (file->gzip && AcceptsEncoding(accept, "gzip")) {
      file = file->gzip;
      encoding = "gzip";
    }
  }
  // "assets/h/" must be tested first because it also begins with "assets/". So "assets/h/a.js" is
  // immutable, "assets/a.js" is revalidated and "logo.png" is kept for 31536000 seconds, which is
  // 365 days.
  ctx.SetHeader("Cache-Control", ContentNamed(key)                 ? "public, max-age=31536000, immutable"
                                 : key.rfind("assets/", 0) == 0 ? "no-cache"
                                                                : "public, max-age=31536000");
  ctx.SetHeader("ETag", file->ETag);
  // Comes after the caching headers, so a 304 carries them too, and before Content-Encoding, which
  // belongs to a reply with a body.
  if (ctx.Header("If-None-Match") == file->ETag) {
    ctx.Status(304);
    return;
  }
  if (encoding) ctx.SetHeader("Content-Encoding", encoding);
  // Depends on the chosen form: a 200 KiB script whose brotli form is 50 KiB is sent from Content
  // when brotli is accepted.
  if (file->fd >= 0) {
    const auto size = static_cast<std::int64_t>(file->Content.size());
    std::ostream& body = ctx.Stream(200, AssetType(key), size);
    ctx.SendFile(body, file->fd, file->offset, size);
    return;
  }
  ctx.Data(200, AssetType(key), file->Content);
}

void RevalidatedPage(Context& ctx, int status, const std::string& html) {
  // Hashes the finished HTML on each call, so a change in the data shown on the page changes the
  // tag as well.
  const std::string etag = Sha256Hex(html);
  ctx.SetHeader("Cache-Control", "no-cache");
  ctx.SetHeader("ETag", etag);
  if (ctx.Header("If-None-Match") == etag) {
    ctx.Status(304);
    return;
  }
  ctx.HTML(status, html);
}

}  // namespace dravo::router
