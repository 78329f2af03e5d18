#pragma once

#include <filesystem>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "router/context.h"

// The one routine that sends file content: every route that answers with a local file (delivery
// links, transcoded videos, thumbnails, /static, avatars, /assets) ends here. It answers
// conditional requests (If-None-Match, If-Modified-Since, If-Range), single and multiple byte
// ranges (206, multipart/byteranges, 416), HEAD without a body, an optional attachment name and
// an optional speed limit, and hands the bytes of an open file to Exchange::SendFile.
namespace dravo::router {

struct FileReply {
  // The Content-Type; empty: by the file's extension, else sniffed from its first bytes.
  std::string content_type;
  // When set, the content is offered as an attachment of that name (Content-Disposition).
  std::optional<std::string> attachment;
  // Bytes per second; 0 sends as fast as the client reads.
  std::int64_t rate = 0;
  // Unix seconds to announce as Last-Modified instead of the file's own time.
  std::optional<std::int64_t> modified;
  // Whether an ETag is made from the modification time and size (when the caller set none).
  bool etag = true;
  // Content that users put on the server: it goes out with "Content-Security-Policy: sandbox" and
  // "X-Content-Type-Options: nosniff", and a type a browser runs script from (HTML, SVG, XML) is
  // only ever an attachment, so that nothing of it runs on the server's origin.
  bool user_content = false;
};

// Whether a browser may run script from a document of this Content-Type (HTML, SVG, XML).
bool ActiveContentType(std::string_view content_type);

// Serves the open regular file `fd` (the caller keeps and closes it). False, with nothing sent,
// when `fd` is not a regular file.
bool ServeFile(Context& ctx, int fd, const FileReply& reply);
// Serves bytes held in memory with the same rules.
void ServeBytes(Context& ctx, std::string_view bytes, const FileReply& reply);

// Serves the file `rel` beneath `root` with ServeFile: opened with utils::OpenServedBeneath (`flags`
// added to O_RDONLY), held for the reply and closed after it. False, with nothing sent, when the
// file does not open beneath the root or is not a regular file: the caller answers that.
bool ServeFileBeneath(Context& ctx, const std::filesystem::path& root, std::string_view rel,
                      const FileReply& reply, int flags = 0);

// The byte ranges of a Range header for a body of `size` bytes, as [first, last] pairs.
// nullopt: no usable header (absent, not "bytes=", malformed, more than 16 pieces, or pieces
// that add up to more than the body): send the whole body. An empty list: nothing satisfiable
// (416). Overlapping and adjacent pieces are merged into the first of them.
std::optional<std::vector<std::pair<std::int64_t, std::int64_t>>> ParseRanges(std::string_view header,
                                                                               std::int64_t size);

}  // namespace dravo::router
