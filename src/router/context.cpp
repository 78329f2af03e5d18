/*
 * Carries one request from its target and headers to its reply. The constructor splits and decodes
 * the target once, and lookups read the decoded copies. A body is either streamed from the
 * exchange or kept whole by BodyBytes(), which JSON binding uses and which may hold one of a few
 * process-wide places until the context is destroyed. Replies composed here meet in Begin(), which
 * applies a locked status and sends the head, so headers must be set before it and a second reply
 * throws. The JSON writers share one text buffer per thread.
 */
#include "router/context.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <mutex>
#include <fstream>
#include <istream>
#include <ostream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "router/delivery.h"
#include "router/mime.h"
#include "utils/unique_fd.h"
#include "utils/url.h"

namespace dravo::router {

namespace {
// Gives back a place of the large bodies (below, beside the reading).
void ReleaseLargeSlot(bool held);
}  // namespace

bool CaseLess::operator()(std::string_view a, std::string_view b) const {
  // ASCII only, as field names are; inline, since every lookup of a header compares a few names.
  const auto lower = [](char c) {
    // Bytes above 127 would be negative where char is signed; the cast gives them one order on all
    // platforms.
    const auto u = static_cast<unsigned char>(c);
    return u >= 'A' && u <= 'Z' ? static_cast<unsigned char>(u + ('a' - 'A')) : u;
  };
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char x = lower(a[i]), y = lower(b[i]);
    if (x != y) return x < y;
  }
  // With equal beginnings the shorter name sorts first: "Content" before "Content-Type". Equal
  // lengths give false both ways, which makes "Host" and "host" the same key.
  return a.size() < b.size();
}

std::string PathUnescape(std::string_view s) { return utils::PercentDecode(s, false); }
std::string QueryUnescape(std::string_view s) { return utils::PercentDecode(s, true); }
std::string QueryEscape(std::string_view s) { return utils::QueryEscape(s); }
QueryList ParseQuery(std::string_view raw) { return utils::ParseQuery(raw); }
std::string EncodeQuery(const QueryList& items) { return utils::EncodeQuerySorted(items); }

Context::Context(Exchange& exchange, std::string method, std::string_view target, HeaderMap headers)
    : exchange_(exchange), method_(std::move(method)), headers_(std::move(headers)) {
  // The split comes before the decoding, so an escaped "%3F" stays part of the path and does not
  // start a query.
  auto q = target.find('?');
  raw_path_ = std::string(target.substr(0, q));
  if (q != std::string_view::npos) raw_query_ = std::string(target.substr(q + 1));
  // An absolute-form target ("http://host/path") carries its path after the authority.
  if (raw_path_.rfind("http://", 0) == 0 || raw_path_.rfind("https://", 0) == 0) {
    auto slash = raw_path_.find('/', raw_path_.find("//") + 2);
    raw_path_ = slash == std::string::npos ? "/" : raw_path_.substr(slash);
  }
  if (raw_path_.empty()) raw_path_ = "/";
  path_ = PathUnescape(raw_path_);
  query_ = ParseQuery(raw_query_);
}

// The place is given back here and not after the read. A place not returned would be lost to the
// process, and with all of them lost every later large body would wait in vain.
Context::~Context() { ReleaseLargeSlot(large_slot_); }

std::string Context::Query(std::string_view key) const { return QueryValue(key).value_or(""); }

std::optional<std::string> Context::QueryValue(std::string_view key) const {
  for (const auto& [k, v] : query_)
    if (k == key) return v;
  return std::nullopt;
}

void Context::SetQueryItems(QueryList items) {
  query_ = std::move(items);
  // The raw text is rebuilt in sorted key order, so it can differ from the order of `query_`.
  raw_query_ = EncodeQuery(query_);
}

std::string Context::Header(std::string_view name) const {
  auto it = headers_.find(name);
  return it == headers_.end() ? "" : it->second;
}

bool Context::HasHeader(std::string_view name) const { return headers_.find(name) != headers_.end(); }

std::optional<std::string> Context::Cookie(std::string_view name) const {
  auto range = headers_.equal_range(std::string("Cookie"));
  for (auto it = range.first; it != range.second; ++it) {
    std::string_view rest = it->second;
    while (!rest.empty()) {
      auto semi = rest.find(';');
      std::string_view part = rest.substr(0, semi);
      // `rest` moves on before the part is tested, so the `continue` below cannot loop on the same
      // part. From `a=1; b="x%20y"` the name b gives `x y`: blanks trimmed, quotes taken off, then
      // unescaped.
      rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
      while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
      while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
      auto eq = part.find('=');
      if (eq == std::string_view::npos || part.substr(0, eq) != name) continue;
      std::string_view value = part.substr(eq + 1);
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      return QueryUnescape(value);
    }
  }
  return std::nullopt;
}

std::string Context::Param(std::string_view name) const { return ParamValue(name).value_or(""); }

std::optional<std::string> Context::ParamValue(std::string_view name) const {
  for (const auto& [k, v] : params_)
    if (k == name) return v;
  return std::nullopt;
}

std::string Context::ClientIP() const { return exchange_.ClientAddress(); }

std::istream& Context::Body() {
  // Gives the kept stream at its present position; a new call of BodyBytes() is what sets it back
  // to the start.
  if (body_stream_) return *body_stream_;
  return exchange_.RequestBody();
}

std::int64_t Context::ContentLength() const {
  // The kept size is known even where the request declared no length and RequestLength() is -1.
  if (body_copy_) return static_cast<std::int64_t>(body_copy_->size());
  return exchange_.RequestLength();
}

namespace {

// Reads the kept body again without a copy of it.
class ViewBuf final : public std::streambuf {
 public:
  // setg() takes char*, hence the cast; the bytes are only read. The whole text is the get area,
  // so its end is the end of the stream. The string must outlive the buffer and stay unchanged.
  explicit ViewBuf(const std::string& s) {
    char* p = const_cast<char*>(s.data());
    setg(p, p, p + s.size());
  }
};

// The places of the bodies larger than Context::kLargeBody: each is held while the request that
// read one runs, so that the bytes and what is parsed from them stay bounded in all.
class LargeBodies {
 public:
  bool Acquire() {
    std::unique_lock<std::mutex> lk(mu_);
    // The predicate is tested again after each wakeup, so a spurious one takes no place. After 30
    // seconds without a free place the result is false and the count is unchanged.
    if (!cv_.wait_for(lk, std::chrono::seconds(30), [this] { return used_ < Context::kLargeBodiesAtOnce; }))
      return false;
    ++used_;
    return true;
  }
  void Release() {
    {
      std::lock_guard<std::mutex> lk(mu_);
      --used_;
    }
    // Notified after the lock is dropped, so the woken thread need not wait for it. One place came
    // free, so one waiter is enough.
    cv_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int used_ = 0;
};

LargeBodies& Large() {
  static LargeBodies l;
  return l;
}

constexpr std::string_view kTooLarge = "http: request body too large";
constexpr std::string_view kTooMany = "http: too many large request bodies at once";

void ReleaseLargeSlot(bool held) {
  // A context without a place passes false, which keeps the count in step with the successful
  // calls of Acquire().
  if (held) Large().Release();
}

}  // namespace

std::optional<std::string_view> Context::BodyBytes() { return BodyBytes(body_limit_); }

// The returned view points into `body_copy_` and holds as long as the context. A first call reads
// the connection; later ones reuse the copy.
std::optional<std::string_view> Context::BodyBytes(std::size_t limit) {
  if (body_copy_) {
    // A smaller limit on a later call refuses the kept body but does not drop it.
    if (body_copy_->size() > limit) return std::nullopt;
    // A fresh buffer and stream start at the first byte. They replace the old ones, so a reference
    // from an earlier Body() must not be used after this.
    body_view_ = std::make_unique<ViewBuf>(*body_copy_);
    body_stream_ = std::make_unique<std::istream>(body_view_.get());
    return std::string_view(*body_copy_);
  }
  std::int64_t declared = exchange_.RequestLength();
  // Tested before a place is sought, so a body that is too large anyway does not wait for one. An
  // undeclared length (-1) passes here and is measured while reading.
  if (declared > static_cast<std::int64_t>(limit)) return std::nullopt;
  // A large declared body takes its place before any of it is held.
  if (declared > static_cast<std::int64_t>(kLargeBody) && !large_slot_) {
    if (!Large().Acquire()) {
      body_busy_ = true;
      return std::nullopt;
    }
    large_slot_ = true;
  }
  auto copy = std::make_unique<std::string>();
  if (declared > 0) copy->reserve(static_cast<std::size_t>(declared));
  std::istream& in = exchange_.RequestBody();
  char buf[16384];
  while (in) {
    in.read(buf, sizeof buf);
    // The last read is usually short and ends the loop, but its bytes still count: gcount() tells
    // how many arrived.
    const auto n = static_cast<std::size_t>(in.gcount());
    // Catches bodies without a declared length. With full reads, 64 pieces of 16384 bytes make
    // exactly 1 MiB; the next one needs a place before it is appended.
    if (!large_slot_ && copy->size() + n > kLargeBody) {
      if (!Large().Acquire()) {
        body_busy_ = true;
        return std::nullopt;
      }
      large_slot_ = true;
    }
    copy->append(buf, n);
    // Tested after the append, so the copy exceeds the limit by at most one piece before it is
    // dropped.
    if (copy->size() > limit) return std::nullopt;
  }
  // Kept only once the read has ended within the limit; until then `body_copy_` stays null.
  body_copy_ = std::move(copy);
  body_view_ = std::make_unique<ViewBuf>(*body_copy_);
  body_stream_ = std::make_unique<std::istream>(body_view_.get());
  return std::string_view(*body_copy_);
}

namespace {

// Counts what a document would build, without building it; stops at the first bound passed.
class JsonBounds final : public nlohmann::json_sax<nlohmann::json> {
 public:
  JsonBounds(std::size_t max_values, int max_depth) : max_values_(max_values), max_depth_(max_depth) {}
  bool null() override { return Value(); }
  bool boolean(bool) override { return Value(); }
  bool number_integer(number_integer_t) override { return Value(); }
  bool number_unsigned(number_unsigned_t) override { return Value(); }
  bool number_float(number_float_t, const string_t&) override { return Value(); }
  bool string(string_t&) override { return Value(); }
  bool binary(binary_t&) override { return Value(); }
  bool start_object(std::size_t) override { return Open(); }
  bool key(string_t&) override { return true; }
  bool end_object() override { return Close(); }
  bool start_array(std::size_t) override { return Open(); }
  bool end_array() override { return Close(); }
  // Returning false makes sax_parse() report malformed text the same way as a passed bound.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  // A false result stops the parser. With a bound of 3, [1,2] passes (the array and two numbers)
  // and [1,2,3] stops at its last number.
  bool Value() { return ++values_ <= max_values_; }
  // A container counts as a value and as a level: with a depth of 2, [[]] passes and [[[]]] does
  // not.
  bool Open() { return Value() && ++depth_ <= max_depth_; }
  bool Close() {
    --depth_;
    return true;
  }
  const std::size_t max_values_;
  const int max_depth_;
  std::size_t values_ = 0;
  int depth_ = 0;
};

}  // namespace

// Goes over the text twice: the first pass only counts, the second builds the tree. The cost of
// the second is thus bounded before it begins.
bool ParseBoundedJSON(std::string_view text, nlohmann::json& out, std::size_t max_values, int max_depth) {
  JsonBounds bounds(max_values, max_depth);
  if (!nlohmann::json::sax_parse(text.begin(), text.end(), &bounds)) {
    out = nlohmann::json();
    return false;
  }
  // The last argument turns exceptions off; a failure comes back as a discarded value, which is
  // replaced by null below.
  out = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  if (out.is_discarded()) {
    out = nlohmann::json();
    return false;
  }
  return true;
}

bool Context::ShouldBindJSON(nlohmann::json& out, std::string* error) {
  auto bytes = BodyBytes();
  if (!bytes) {
    // BodyBytes() gives nullopt for both cases; `body_busy_` tells a missing place from a passed
    // limit.
    if (error) *error = std::string(body_busy_ ? kTooMany : kTooLarge);
    return false;
  }
  if (!ParseBoundedJSON(*bytes, out, json_values_)) {
    if (error) *error = bytes->empty() ? "EOF" : "invalid JSON body, or one nested or counted past the bounds";
    return false;
  }
  return true;
}

bool Context::BindJSON(nlohmann::json& out) {
  std::string error;
  if (ShouldBindJSON(out, &error)) return true;
  // The status is chosen by comparing the reason text, so ShouldBindJSON must keep using these
  // same constants; another text would fall to 400.
  LockStatus(error == kTooLarge ? 413 : error == kTooMany ? 503 : 400);
  return false;
}

// The first lock stands: a body refused for its size keeps its 413 when the handler then locks
// the status of its own binding failure.
void Context::LockStatus(int status) {
  if (!locked_status_) locked_status_ = status;
}

void Context::Set(const std::string& key, std::any value) { values_[key] = std::move(value); }

const std::any* Context::Get(const std::string& key) const {
  auto it = values_.find(key);
  return it == values_.end() ? nullptr : &it->second;
}

std::string Context::GetString(const std::string& key) const {
  // The cast needs the exact stored type: a value set as a plain string literal is a const char*
  // and gives "" here.
  if (const auto* s = GetAs<std::string>(key)) return *s;
  return "";
}

void Context::SetHeader(std::string_view name, std::string_view value) {
  if (locked_status_ || written_) return;
  // Removing first makes this a replacement: all earlier values of the name go, in whatever case
  // they were written. AddHeader skips this step and so can repeat a name.
  DelHeader(name);
  reply_headers_.emplace(std::string(name), std::string(value));
}

void Context::AddHeader(std::string_view name, std::string_view value) {
  if (locked_status_ || written_) return;
  reply_headers_.emplace(std::string(name), std::string(value));
}

void Context::DelHeader(std::string_view name) {
  if (locked_status_ || written_) return;
  auto range = reply_headers_.equal_range(name);
  reply_headers_.erase(range.first, range.second);
}

std::ostream& Context::Begin(int status, std::int64_t length) {
  // Raised before anything is changed, so the reply already under way is not disturbed.
  if (written_) throw std::logic_error("reply already sent");
  if (locked_status_) status = locked_status_;
  // Stored after the lock was applied, so ReplyStatus() gives the status sent and not the one
  // asked for.
  status_ = status;
  // Written only once the head went out: a head refused before any byte left (a header value
  // with a line break) can still be answered with the failure envelope.
  std::ostream& out = exchange_.SendHead(status, reply_headers_, length);
  written_ = true;
  return out;
}

void Context::Data(int status, std::string_view content_type, std::string_view bytes) {
  // SetHeader() does nothing after a lock, so a locked reply gets its content type straight into
  // the map, unless one is there already. Otherwise a 400 from strict binding would go out without
  // one.
  if (!locked_status_ && !content_type.empty()) SetHeader("Content-Type", content_type);
  else if (!content_type.empty() && reply_headers_.find("Content-Type") == reply_headers_.end())
    reply_headers_.emplace("Content-Type", std::string(content_type));
  std::ostream& out = Begin(status, static_cast<std::int64_t>(bytes.size()));
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.flush();
}

namespace {

// Appends `j` in its compact form (what dump() gives, invalid UTF-8 replaced) to `out`.
void AppendJson(std::string& out, const nlohmann::json& j) {
  // The library's serializer is used directly because dump() would return a new string, while this
  // appends to the text begun. By default invalid UTF-8 throws; `replace` keeps the reply going.
  nlohmann::detail::serializer<nlohmann::json> writer(nlohmann::detail::output_adapter<char, std::string>(out), ' ',
                                                      nlohmann::json::error_handler_t::replace);
  writer.dump(j, false, false, 0);
}

// The reply text of this thread, reused from one reply to the next; a very large one is let go.
class ReplyBuffer {
 public:
  // clear() keeps the capacity, which is the gain of the reuse. Only one ReplyBuffer may live on a
  // thread at a time: a second would empty the text of the first.
  ReplyBuffer() : text_(Storage()) { text_.clear(); }
  ~ReplyBuffer() {
    // clear() alone would hold the memory for the life of the thread; the swap frees a capacity
    // above 1 MiB.
    if (text_.capacity() > kKeep) std::string().swap(text_);
  }
  std::string& text() { return text_; }

 private:
  static constexpr std::size_t kKeep = 1 << 20;
  static std::string& Storage() {
    thread_local std::string storage;
    return storage;
  }
  std::string& text_;
};

// The envelope, written straight into the reply text with its keys in the order a JSON object
// of the three would list them ("data", "msg", "status").
void AppendEnvelope(std::string& out, int status, std::string_view msg, const nlohmann::json* data) {
  out.push_back('{');
  if (data) {
    out.append("\"data\":");
    AppendJson(out, *data);
    out.push_back(',');
  }
  out.append("\"msg\":");
  // Passing through a JSON value quotes and escapes the message. Status 0 with "ok" and no data
  // gives {"msg":"ok","status":0}.
  AppendJson(out, nlohmann::json(msg));
  out.append(",\"status\":");
  out.append(std::to_string(status));
  out.push_back('}');
}

constexpr std::string_view kJsonType = "application/json; charset=utf-8";

}  // namespace

void Context::JSON(int status, const nlohmann::json& body) {
  ReplyBuffer reply;
  AppendJson(reply.text(), body);
  Data(status, kJsonType, reply.text());
}

void Context::Envelope(int status, std::string_view msg) {
  ReplyBuffer reply;
  AppendEnvelope(reply.text(), status, msg, nullptr);
  Data(200, kJsonType, reply.text());
}

void Context::Envelope(int status, std::string_view msg, const nlohmann::json& data) {
  ReplyBuffer reply;
  AppendEnvelope(reply.text(), status, msg, &data);
  Data(200, kJsonType, reply.text());
}

void Context::EnvelopeWith(int status, std::string_view msg, const std::function<void(std::string&)>& write) {
  ReplyBuffer reply;
  std::string& out = reply.text();
  out.append("{\"data\":");
  // `write` must append exactly one JSON value, since its text is not checked. It must not start
  // another JSON reply on this thread, which would clear `out`. If it throws, nothing has been
  // sent yet.
  write(out);
  out.append(",\"msg\":");
  AppendJson(out, nlohmann::json(msg));
  out.append(",\"status\":");
  out.append(std::to_string(status));
  out.push_back('}');
  Data(200, kJsonType, out);
}

void Context::Fail(const utils::HttpError& e) {
  ReplyBuffer reply;
  AppendEnvelope(reply.text(), e.status, e.msg, nullptr);
  // A locked status wins over e.http: after BindJSON locked 413, an HttpError with 400 still goes
  // out as 413.
  Data(e.http, kJsonType, reply.text());
}

void Context::HTML(int status, std::string_view html) { Data(status, "text/html; charset=utf-8", html); }

void Context::Text(int status, std::string_view text) { Data(status, "text/plain; charset=utf-8", text); }

// Without a body write to follow, the flush is what pushes the head out.
void Context::Status(int status) { Begin(status, 0).flush(); }

void Context::Redirect(int status, std::string_view location) {
  // Must come before Data() or Status(), which send the head.
  SetHeader("Location", location);
  if (method_ == "GET" || method_ == "HEAD") {
    std::string body = "<a href=\"";
    // The location stands inside a quoted attribute, so its special characters are escaped:
    // "?a=1&b=2" becomes "?a=1&amp;b=2". The header above keeps the plain form.
    for (char c : location) {
      if (c == '"') body += "&#34;";
      else if (c == '<') body += "&lt;";
      else if (c == '>') body += "&gt;";
      else if (c == '&') body += "&amp;";
      else body.push_back(c);
    }
    body += "\">";
    body += status == 301 ? "Moved Permanently" : status == 302 ? "Found" : "Redirect";
    body += "</a>.\n\n";
    Data(status, "text/html; charset=utf-8", body);
  } else {
    Status(status);
  }
}

std::ostream& Context::Stream(int status, std::string_view content_type, std::int64_t length) {
  if (!content_type.empty()) SetHeader("Content-Type", content_type);
  return Begin(status, length);
}

void Context::TakeOver(const ConnectionHandler& handler) {
  // Set before the handler runs, so that a reply tried during or after it throws in Begin() and
  // writes no HTTP head into the raw connection.
  written_ = true;
  exchange_.TakeOver(handler);
}

void Exchange::SendFile(std::ostream& body, int fd, std::int64_t offset, std::int64_t length) {
  std::vector<char> buf(static_cast<std::size_t>(std::min<std::int64_t>(length, 256 << 10)));
  while (length > 0) {
    // pread() leaves the file position alone, so the descriptor's own offset neither matters nor
    // moves.
    ssize_t n = ::pread(fd, buf.data(), static_cast<std::size_t>(std::min<std::int64_t>(length, buf.size())),
                        static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    // Bytes are still due here, so an end of file is an error and not a normal finish.
    if (n <= 0) throw std::runtime_error(n == 0 ? "the file ended early" : "the file cannot be read");
    body.write(buf.data(), n);
    if (!body) throw std::runtime_error("the client is gone");
    // A read may return less than asked; both counters move by what was really copied, and the
    // loop asks for the remainder.
    offset += n;
    length -= n;
  }
}

void Context::SendFile(std::ostream& body, int fd, std::int64_t offset, std::int64_t length) {
  exchange_.SendFile(body, fd, offset, length);
}

bool Context::File(const std::filesystem::path& file, std::string_view content_type) {
  const utils::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  // A failed open returns before any header is set, so the caller can still answer in its own way.
  if (!fd) return false;
  FileReply reply;
  reply.content_type = content_type.empty() ? TypeByExtension(file.extension().string()) : std::string(content_type);
  return ServeFile(*this, fd.get(), reply);
}

bool Context::File(int fd, std::string_view content_type) {
  FileReply reply;
  reply.content_type = std::string(content_type);
  return ServeFile(*this, fd, reply);
}

void Context::Content(std::string_view bytes, std::string_view content_type, std::int64_t modified_unix) {
  FileReply reply;
  reply.content_type = std::string(content_type);
  // Bytes in memory have no file time to read, so the caller supplies it.
  reply.modified = modified_unix;
  reply.etag = false;
  ServeBytes(*this, bytes, reply);
}

}  // namespace dravo::router
