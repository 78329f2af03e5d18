/*
 * Answers a request with the contents of an open file or a memory buffer, whole or as byte ranges.
 * The public entry points settle the content type, size and modification time, then hand a shared
 * routine a callback that writes one slice. That routine sets the headers, lets the conditional
 * headers end the request early, and turns the Range header into a list of pieces that it streams
 * in order. The status, headers and total length must be settled before the stream opens, because
 * after that a failure can only be reported by throwing.
 */
#include "router/delivery.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <ostream>
#include <stdexcept>
#include <thread>

#include "router/mime.h"
#include "utils/disposition.h"
#include "utils/http_date.h"
#include "utils/paths.h"
#include "utils/unique_fd.h"
#include "utils/utils.h"

namespace dravo::router {

namespace {

// More pieces than this in one Range header are not worth a multipart reply; the whole body is
// sent instead (RFC 9110 lets a server ignore such a header).
constexpr std::size_t kMaxRanges = 16;

std::optional<std::time_t> ParseHttpDate(const std::string& s) {
  std::tm tm{};
  const char* end = strptime(s.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  // A date in another layout yields nullopt, and the caller then ignores the condition and sends
  // the content.
  if (!end) return std::nullopt;
  // timegm reads the fields as UTC; mktime would shift the result by the server's time zone.
  return timegm(&tm);
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::optional<std::int64_t> Number(std::string_view s) {
  // Eighteen digits stay below INT64_MAX (about 9.22e18), so the loop needs no overflow check.
  // Longer input is rejected even when it is only padded with zeros.
  if (s.empty() || s.size() > 18) return std::nullopt;
  std::int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

// Weak comparison of entity tags (RFC 9110, 8.8.3.2): "W/" is ignored on both sides.
bool EtagListMatches(std::string_view list, std::string_view etag) {
  // Without a tag of our own nothing matches, not even "*".
  if (etag.empty()) return false;
  auto weakless = [](std::string_view t) { return t.substr(0, 2) == "W/" ? t.substr(2) : t; };
  std::string_view mine = weakless(etag);
  while (!list.empty()) {
    auto comma = list.find(',');
    std::string_view item = Trim(list.substr(0, comma));
    // After the last item the list becomes an empty view, which ends the loop.
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    if (item == "*" || weakless(item) == mine) return true;
  }
  return false;
}

std::string RandomBoundary() {
  std::string b = utils::GetRandomString(24);
  // An empty boundary would leave the parts without a usable delimiter, so a fixed one stands in
  // when no random string is returned.
  return b.empty() ? "dravo-byteranges-boundary" : b;
}

// One piece of a reply body: bytes written as they are (multipart framing) or a slice of the
// content (from the file or from memory).
struct Piece {
  // Used only when `content` is false; `first` and `length` count only when it is true.
  std::string text;
  std::int64_t first = 0, length = 0;
  bool content = false;
};

// Writes a slice of the content; `sender` does the actual transfer.
using Sender = std::function<void(std::ostream&, std::int64_t, std::int64_t)>;

void SendPaced(std::ostream& out, const Sender& send, std::int64_t first, std::int64_t length, std::int64_t rate) {
  if (rate <= 0) {
    send(out, first, length);
    return;
  }
  // A tenth of the rate every 100 ms keeps the pace even without long stalls.
  const std::int64_t slice = std::max<std::int64_t>(rate / 10, 1);
  // Deadlines advance from this start, not from the end of each send, so time spent writing is
  // taken off the next sleep. After a stall the following slices go out without sleeping until the
  // schedule is caught up.
  auto next = std::chrono::steady_clock::now();
  while (length > 0) {
    std::int64_t n = std::min(slice, length);
    send(out, first, n);
    out.flush();
    // Stops the loop from sleeping through the rest of a long body that nobody receives.
    if (!out) throw std::runtime_error("the client is gone");
    first += n;
    length -= n;
    next += std::chrono::milliseconds(100);
    std::this_thread::sleep_until(next);
  }
}

// The shared part of ServeFile and ServeBytes: headers, conditionals, ranges, then the body.
void Serve(Context& c, std::int64_t size, std::time_t mtime, const FileReply& reply, const std::string& type,
           const Sender& send) {
  const std::string& m = c.Method();
  c.SetHeader("Content-Type", type);
  if (reply.attachment) {
    c.SetHeader("Content-Disposition", utils::ContentDisposition("attachment", *reply.attachment));
  } else if (reply.user_content && ActiveContentType(type)) {
    c.SetHeader("Content-Disposition", "attachment");
  }
  if (reply.user_content) {
    c.SetHeader("Content-Security-Policy", "sandbox");
    c.SetHeader("X-Content-Type-Options", "nosniff");
  }
  std::string etag;
  // A tag the caller has already set wins over the generated one and is the one compared below.
  if (auto it = c.ReplyHeaders().find("ETag"); it != c.ReplyHeaders().end()) {
    etag = it->second;
  } else if (reply.etag && mtime > 0) {
    char buf[48];
    // Hexadecimal time and size: mtime 1700000000 with 1024 bytes gives "6553f100-400", quotes
    // included. Two 64-bit values need at most 36 bytes with the terminator, so the buffer
    // suffices.
    std::snprintf(buf, sizeof buf, "\"%llx-%llx\"", static_cast<unsigned long long>(mtime),
                  static_cast<unsigned long long>(size));
    etag = buf;
    c.SetHeader("ETag", etag);
  }
  if (mtime > 0) c.SetHeader("Last-Modified", utils::HttpDate(mtime));
  const bool safe = m == "GET" || m == "HEAD";
  std::string inm = c.Header("If-None-Match");
  bool not_modified = false;
  // If-None-Match takes precedence: when it is present, If-Modified-Since is not looked at, even
  // if no tag matched.
  if (!inm.empty()) {
    if (EtagListMatches(inm, etag)) {
      // A match means "not modified" only for GET and HEAD; for other methods the precondition has
      // failed.
      if (!safe) {
        c.Status(412);
        return;
      }
      not_modified = true;
    }
  } else if (safe && mtime > 0 && c.HasHeader("If-Modified-Since")) {
    auto ims = ParseHttpDate(c.Header("If-Modified-Since"));
    not_modified = ims && mtime <= *ims;
  }
  if (not_modified) {
    // A 304 has no body to describe. ETag and Last-Modified stay, so the client can refresh its
    // cached copy.
    c.DelHeader("Content-Type");
    c.DelHeader("Content-Disposition");
    c.Status(304);
    return;
  }
  c.SetHeader("Accept-Ranges", "bytes");

  std::optional<std::vector<std::pair<std::int64_t, std::int64_t>>> ranges;
  std::string range = c.Header("Range");
  if (!range.empty() && safe) {
    std::string if_range = c.Header("If-Range");
    // If-Range holds a strong tag or a date; anything else sends the whole body.
    bool current = if_range.empty() || (!etag.empty() && if_range == etag && etag.substr(0, 2) != "W/") ||
                   (mtime > 0 && if_range == utils::HttpDate(mtime));
    // If `ranges` stays nullopt the whole body goes out with 200. This covers a stale If-Range,
    // where a slice of the new content would not fit the part the client already holds.
    if (current) ranges = ParseRanges(range, size);
  }
  // An empty list differs from nullopt: the header was well formed, but no piece lies inside the
  // body.
  if (ranges && ranges->empty()) {
    // The reply is now an error text, which must not be offered as a download under the file's
    // name.
    c.DelHeader("Content-Disposition");
    c.SetHeader("Content-Range", "bytes */" + std::to_string(size));
    c.Text(416, "invalid range: failed to overlap");
    return;
  }

  std::vector<Piece> pieces;
  int status = 200;
  if (!ranges) {
    pieces.push_back({"", 0, size, true});
  } else if (ranges->size() == 1) {
    status = 206;
    auto [a, b] = ranges->front();
    c.SetHeader("Content-Range", "bytes " + std::to_string(a) + "-" + std::to_string(b) + "/" + std::to_string(size));
    // Both ends are inclusive, hence the + 1: bytes 0-99 are 100 bytes.
    pieces.push_back({"", a, b - a + 1, true});
  } else {
    status = 206;
    const std::string boundary = RandomBoundary();
    for (auto [a, b] : *ranges) {
      // Each part repeats the original content type and its own range. The leading CRLF ends the
      // previous part's data and belongs to the delimiter, not to the content.
      std::string head = "\r\n--" + boundary + "\r\nContent-Type: " + type + "\r\nContent-Range: bytes " +
                         std::to_string(a) + "-" + std::to_string(b) + "/" + std::to_string(size) + "\r\n\r\n";
      pieces.push_back({std::move(head), 0, 0, false});
      pieces.push_back({"", a, b - a + 1, true});
    }
    pieces.push_back({"\r\n--" + boundary + "--\r\n", 0, 0, false});
    // Replaces the type set at the top, which by now is carried in the part headers.
    c.SetHeader("Content-Type", "multipart/byteranges; boundary=" + boundary);
  }
  std::int64_t total = 0;
  // The framing text counts towards the length as well, or the announced total would fall short of
  // what is written.
  for (const Piece& p : pieces) total += p.content ? p.length : static_cast<std::int64_t>(p.text.size());
  std::ostream& out = c.Stream(status, "", total);
  // Returning only after the stream is opened gives HEAD the same status, headers and length as
  // GET.
  if (m == "HEAD") return;
  for (const Piece& p : pieces) {
    if (p.content) {
      SendPaced(out, send, p.first, p.length, reply.rate);
    } else {
      out.write(p.text.data(), static_cast<std::streamsize>(p.text.size()));
    }
    if (!out) throw std::runtime_error("the client is gone");
  }
  out.flush();
}

}  // namespace

std::optional<std::vector<std::pair<std::int64_t, std::int64_t>>> ParseRanges(std::string_view header,
                                                                               std::int64_t size) {
  header = Trim(header);
  if (header.substr(0, 6) != "bytes=") return std::nullopt;
  std::string_view spec = header.substr(6);
  std::vector<std::pair<std::int64_t, std::int64_t>> out;
  std::size_t pieces = 0;
  while (true) {
    auto comma = spec.find(',');
    std::string_view item = Trim(spec.substr(0, comma));
    if (!item.empty()) {
      // Pieces beyond the end of the body count too, while empty items between commas do not.
      if (++pieces > kMaxRanges) return std::nullopt;
      // Splitting at the first dash makes "1-2-3" fail, since "2-3" is not a number.
      auto dash = item.find('-');
      if (dash == std::string_view::npos) return std::nullopt;
      std::string_view a = Trim(item.substr(0, dash)), b = Trim(item.substr(dash + 1));
      if (a.empty()) {
        // A suffix: the last n bytes.
        auto n = Number(b);
        if (!n) return std::nullopt;
        // For 1000 bytes, "-200" gives 800-999 and "-5000" is cut to 0-999. "-0" is valid but
        // selects nothing.
        if (*n > 0 && size > 0) out.emplace_back(std::max<std::int64_t>(0, size - *n), size - 1);
      } else {
        auto first = Number(a);
        // An open end becomes INT64_MAX and is clipped below: for 1000 bytes, "900-" gives
        // 900-999.
        std::optional<std::int64_t> last = b.empty() ? std::optional<std::int64_t>(INT64_MAX) : Number(b);
        if (!first || !last || *last < *first) return std::nullopt;
        // A piece starting past the end is dropped without spoiling the others.
        if (*first < size) out.emplace_back(*first, std::min(*last, size - 1));
      }
    }
    if (comma == std::string_view::npos) break;
    spec = spec.substr(comma + 1);
  }
  if (pieces == 0) return std::nullopt;
  std::int64_t total = 0;
  for (auto [a, b] : out) {
    total += b - a + 1;
    // Checked before merging, so overlaps count twice: for 1000 bytes, "0-599,400-999" adds up to
    // 1200 and the whole body is sent.
    if (total > size) return std::nullopt;
  }
  // Each piece is merged into the first earlier one it overlaps or touches; what that one then
  // reaches is merged into it too.
  auto touch = [](const auto& x, const auto& y) { return x.first <= y.second + 1 && y.first <= x.second + 1; };
  std::vector<std::pair<std::int64_t, std::int64_t>> merged;
  for (auto piece : out) {
    auto it = std::find_if(merged.begin(), merged.end(), [&](const auto& m) { return touch(m, piece); });
    if (it == merged.end()) {
      merged.push_back(piece);
      continue;
    }
    // An index is kept because the erase below invalidates iterators.
    std::size_t at = static_cast<std::size_t>(it - merged.begin());
    merged[at] = {std::min(piece.first, it->first), std::max(piece.second, it->second)};
    // A grown piece may now reach others, so the scan restarts after each merge. With 0-10, 20-30,
    // 11-19 the third piece turns the first into 0-19, which then touches 20-30 and ends as 0-30.
    for (std::size_t j = 0; j < merged.size();) {
      if (j != at && touch(merged[j], merged[at])) {
        merged[at] = {std::min(merged[at].first, merged[j].first), std::max(merged[at].second, merged[j].second)};
        merged.erase(merged.begin() + static_cast<std::ptrdiff_t>(j));
        // Erasing an earlier element shifts the grown piece down by one.
        if (j < at) --at;
        j = 0;
        continue;
      }
      ++j;
    }
  }
  return merged;
}

bool ActiveContentType(std::string_view content_type) {
  std::string t;
  // Parameters are cut off, and blanks and case ignored, so "Image/SVG+XML; charset=utf-8" is
  // tested as "image/svg+xml" and caught by the suffix rule.
  for (char ch : content_type.substr(0, content_type.find(';'))) {
    if (ch != ' ' && ch != '\t') t.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(ch))));
  }
  auto ends = [&](std::string_view tail) { return t.size() >= tail.size() && t.compare(t.size() - tail.size(), tail.size(), tail) == 0; };
  return t == "text/html" || t == "text/xml" || t == "application/xml" || t == "text/xsl" || ends("+xml");
}

bool ServeFile(Context& ctx, int fd, const FileReply& reply) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  std::string type = reply.content_type;
  if (type.empty()) {
    char head[512];
    // pread leaves the descriptor's file position alone. A failed read is sniffed as empty
    // content.
    ssize_t n = ::pread(fd, head, sizeof head, 0);
    type = SniffContentType(std::string_view(head, n > 0 ? static_cast<std::size_t>(n) : 0));
  }
  std::time_t mtime = reply.modified ? static_cast<std::time_t>(*reply.modified) : st.st_mtime;
  Serve(ctx, st.st_size, mtime, reply, type,
        [&ctx, fd](std::ostream& out, std::int64_t first, std::int64_t length) { ctx.SendFile(out, fd, first, length); });
  return true;
}

void ServeBytes(Context& ctx, std::string_view bytes, const FileReply& reply) {
  std::string type = reply.content_type.empty() ? SniffContentType(bytes.substr(0, 512)) : reply.content_type;
  // With time 0 there is no Last-Modified, no generated ETag and no date comparison.
  std::time_t mtime = reply.modified ? static_cast<std::time_t>(*reply.modified) : 0;
  Serve(ctx, static_cast<std::int64_t>(bytes.size()), mtime, reply, type,
        [bytes](std::ostream& out, std::int64_t first, std::int64_t length) {
          out.write(bytes.data() + first, static_cast<std::streamsize>(length));
        });
}

bool ServeFileBeneath(Context& ctx, const std::filesystem::path& root, std::string_view rel,
                      const FileReply& reply, int flags) {
  // The descriptor is owned here and closed on return, also when ServeFile throws midway.
  utils::UniqueFd file(utils::OpenServedBeneath(root, rel, O_RDONLY | flags));
  return file && ServeFile(ctx, file.get(), reply);
}

}  // namespace dravo::router
