#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "router/context.h"

// The files of the embedded `assets` folder: the static file table served under "/assets/" and
// the page template set ("index.html", "share.html", ...). Both are filled once at start-up,
// before the listener opens, and only read afterwards.
namespace dravo::router {

struct StaticFile {
  std::string_view Content;
  std::string ETag;  // lower-case hex SHA-256 of Content, unquoted
  // Where a large file's copy lies in the sealed in-memory file the replies send from; fd -1
  // when it is sent from Content.
  int fd = -1;
  std::int64_t offset = 0;
  // The same bytes compressed at build time ("<key>.br", "<key>.gz"), when the build made them.
  const StaticFile* brotli = nullptr;
  const StaticFile* gzip = nullptr;
};

// Fills the static file table from every embedded file (keys are paths relative to `assets`).
void LoadStaticFiles();
const StaticFile* FindStaticFile(std::string_view key);
// Compiles the page templates (every embedded "*.html" at the top of `assets`, and those of
// `assets/docs/` under their path, "docs/error.html"); throws
// std::runtime_error for a template that does not parse.
void LoadTemplates();
// Renders a page template with string values, each escaped for HTML; throws std::out_of_range
// when no template of that name was loaded.
std::string RenderTemplate(const std::string& name, const std::map<std::string, std::string>& values);
// Renders a page template with nested data: objects become maps, arrays lists, booleans and
// null stay what they are (sections), numbers and texts become texts. "{{x}}" escapes for HTML,
// "{{{x}}}" inserts as it is. Throws std::out_of_range as RenderTemplate does.
std::string RenderPage(const std::string& name, const nlohmann::json& data);
// `value` as JSON text that may stand inside a script element: "<", ">", "&", U+2028 and U+2029
// written as \u escapes, so that no text of it closes the element or ends a script line.
std::string ScriptJson(const nlohmann::json& value);

// Whether an Accept-Encoding value accepts `coding` ("br", "gzip"): named or "*", with a
// quality above zero.
bool AcceptsEncoding(std::string_view accept_encoding, std::string_view coding);

// GET /assets/*filepath: the embedded file with ETag and 304 for a matching If-None-Match; 404
// with no body when absent. A file the build also compressed goes out brotli- or gzip-encoded
// when the browser accepts it (Vary: Accept-Encoding; each form its own ETag). The browser
// application's files named after their content ("assets/h/") may be kept for a year; its
// other files (the entries the pages load by fixed names) are revalidated on every use; the
// rest of the folder keeps a one-year public lifetime.
void staticHandler(Context& ctx);

// Sends an HTML page that the browser revalidates on every load (no-cache) with an ETag of its
// bytes: 304 without a body when If-None-Match names it.
void RevalidatedPage(Context& ctx, int status, const std::string& html);

}  // namespace dravo::router
