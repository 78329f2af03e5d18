/*
 * Runs HTTP requests on libcurl and lets the caller pull the answer body at its own pace.
 * HTTPClient::Request merges the options, sets up a Transfer and drives it until the first body
 * byte or the end. The Response then holds the Transfer, and its reading methods, or the stream
 * from GetRSCloser, carry it on. No thread works in the background: the network advances inside
 * PumpUntil, on the calling thread. The body can be taken once, because taking it moves the
 * Transfer out. Failures up to the first byte are stored in the Response; later ones are thrown by
 * Read.
 */
#include "drive/request/request.h"

#include <cstdlib>

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>

#include <nlohmann/json.hpp>

#include "log/logger.h"

namespace dravo::drive::request {

namespace {

// Answer bytes buffered ahead of the reader before the transfer is paused.
constexpr std::size_t kMaxBuffered = 1 << 20;

void GlobalInit() {
  // curl_global_init is not thread-safe in every libcurl build, so concurrent first requests wait
  // here for a single run.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// "cache-control" -> "Cache-Control".
std::string CanonicalHeaderKey(const std::string& name) {
  std::string out = name;
  bool upper = true;
  for (auto& c : out) {
    if (upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    else c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return out;
}

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ' || s.back() == '\t')) s.pop_back();
  std::size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  return s.substr(i);
}

}  // namespace

// One libcurl transfer driven by its own multi handle, so that the answer body can be pulled by
// the reader: the write callback fills a bounded buffer and pauses the transfer when it is full.
struct Response::Transfer {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  std::shared_ptr<response::RSCloser> body;
  Context ctx;
  // libcurl writes into this array for as long as the easy handle lives, so both belong to the
  // same object.
  char errbuf[CURL_ERROR_SIZE] = {0};

  std::string buf;
  // Bytes before `pos` have been handed out; buf.size() - pos are still unread.
  std::size_t pos = 0;
  bool started = false;  // the first answer byte (or the end) has arrived: headers are complete
  bool done = false;
  // Set by OnWrite when the buffer is full and cleared by Read once the buffer has run empty.
  bool paused = false;
  bool added = false;
  std::string error;  // transport failure once done
  // The upload stream's own error text, which PumpUntil prefers to libcurl's general abort
  // message.
  std::string body_error;
  std::map<std::string, std::string> answer_headers;
  std::chrono::milliseconds idle{0};
  std::chrono::steady_clock::time_point last_data = std::chrono::steady_clock::now();
  std::function<bool()> abort_when;

  ~Transfer() { Close(); }

  // Takes the easy handle out of the multi handle before freeing either, and frees the header list
  // after the easy handle that refers to it. Each pointer is cleared, so the destructor can run
  // this again after an explicit Close.
  void Close() {
    if (multi && easy && added) curl_multi_remove_handle(multi, easy);
    added = false;
    if (easy) curl_easy_cleanup(easy);
    easy = nullptr;
    if (multi) curl_multi_cleanup(multi);
    multi = nullptr;
    if (headers) curl_slist_free_all(headers);
    headers = nullptr;
    done = true;
  }

  static size_t OnWrite(char* data, size_t size, size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    t->started = true;
    t->last_data = std::chrono::steady_clock::now();
    // Pausing consumes nothing: libcurl delivers the same data again after the resume, so it must
    // not be appended here. The test comes before the append, so the buffer can pass the limit by
    // one chunk: with 1,048,575 bytes unread, a chunk of 16,384 is still taken and leaves
    // 1,064,959.
    if (t->buf.size() - t->pos >= kMaxBuffered) {
      t->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    if (t->pos > 0 && t->pos == t->buf.size()) {
      t->buf.clear();
      t->pos = 0;
    }
    t->buf.append(data, size * n);
    return size * n;
  }

  static size_t OnHeader(char* data, size_t size, size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    std::string line(data, size * n);
    if (line.rfind("HTTP/", 0) == 0) {
      t->answer_headers.clear();  // a new answer (redirect, 100 Continue)
    } else if (auto colon = line.find(':'); colon != std::string::npos) {
      // Names are stored in lower case for the lookup in Header. A repeated name keeps its last
      // value.
      t->answer_headers[Lower(Trim(line.substr(0, colon)))] = Trim(line.substr(colon + 1));
    }
    return size * n;
  }

  static size_t OnRead(char* out, size_t size, size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    try {
      return t->body->Read(out, size * n);
    } catch (const std::exception& e) {
      // An exception must not unwind through libcurl's C code, so its text is kept and the
      // transfer is aborted instead.
      t->body_error = e.what();
      return CURL_READFUNC_ABORT;
    }
  }

  // Drives the transfer until `ready()` holds or the transfer ends.
  template <class Pred>
  void PumpUntil(Pred ready) {
    while (!done && !ready()) {
      if (ctx.Done()) {
        error = ctx.Err();
        Finish();
        return;
      }
      if (abort_when && abort_when()) {
        error = "aborted";
        Finish();
        return;
      }
      // The clock starts when the Transfer is built and is reset by body data, not by headers, so
      // a slow first byte counts as silence too. A paused transfer is exempt, since then the
      // reader is the one holding it up.
      if (idle.count() > 0 && !paused && std::chrono::steady_clock::now() - last_data >= idle) {
        error = "no answer data for " + std::to_string(idle.count()) + " ms";
        Finish();
        return;
      }
      int running = 0;
      CURLMcode mc = curl_multi_perform(multi, &running);
      if (mc != CURLM_OK) {
        error = curl_multi_strerror(mc);
        Finish();
        return;
      }
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        CURLcode rc = msg->data.result;
        if (rc != CURLE_OK) {
          // The most specific text wins: the upload stream's error, then libcurl's detailed
          // message, then the general text of the code.
          if (!body_error.empty()) error = body_error;
          else error = errbuf[0] ? std::string(errbuf) : curl_easy_strerror(rc);
        }
        done = true;
      }
      if (done) break;
      // Skipped when the last perform already brought what the caller waits for. The 100 ms cap
      // brings the loop back to the cancel, abort and idle checks even while the network is
      // silent.
      if (!ready()) curl_multi_poll(multi, nullptr, 0, 100, nullptr);
    }
    if (done) started = true;
  }

  // Stops the transfer without freeing it: bytes already buffered stay readable, and Close still
  // releases the handles.
  void Finish() {
    done = true;
    started = true;
    if (multi && easy && added) curl_multi_remove_handle(multi, easy);
    added = false;
  }

  // Reads buffered body bytes, pulling more from the network as needed. 0 at the end.
  std::size_t Read(char* out, std::size_t n) {
    if (n == 0) return 0;
    for (;;) {
      // Buffered bytes go out before `done` is looked at, so a transport error surfaces only after
      // the data that arrived ahead of it.
      if (pos < buf.size()) {
        std::size_t take = std::min(n, buf.size() - pos);
        std::memcpy(out, buf.data() + pos, take);
        pos += take;
        if (pos == buf.size()) {
          buf.clear();
          pos = 0;
        } else if (pos > kMaxBuffered / 2) {
          // Waiting until more than 524,288 bytes are consumed spares small reads from shifting
          // the rest of the buffer each time.
          buf.erase(0, pos);
          pos = 0;
        }
        return take;
      }
      if (done) {
        if (!error.empty()) throw RequestError(error);
        return 0;
      }
      if (paused) {
        // Cleared before the resume, because curl_easy_pause may call OnWrite at once, and that
        // call may set the flag again.
        paused = false;
        curl_easy_pause(easy, CURLPAUSE_CONT);
      }
      PumpUntil([this] { return pos < buf.size(); });
    }
  }
};

Response::Response() = default;
Response::~Response() = default;
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&&) noexcept = default;

std::string Response::Header(const std::string& name) const {
  auto it = headers_.find(Lower(name));
  return it == headers_.end() ? std::string() : it->second;
}

Response& Response::CheckHTTPResponse(int expected) {
  // An earlier failure is kept, so a transport error is not replaced by a complaint about the
  // status.
  if (err_) return *this;
  if (status_ != expected) err_.emplace("服务器返回非正常HTTP状态" + std::to_string(status_));
  return *this;
}

std::int64_t Response::WriteTo(const std::function<void(const char*, std::size_t)>& sink) {
  if (err_) throw *err_;
  if (!transfer_) return 0;
  // Taking the Transfer out makes a second call return 0 without data, and releases the connection
  // even when the sink throws.
  auto t = std::move(transfer_);
  char chunk[64 * 1024];
  std::int64_t total = 0;
  for (;;) {
    std::size_t got = t->Read(chunk, sizeof chunk);
    if (got == 0) break;
    sink(chunk, got);
    total += static_cast<std::int64_t>(got);
  }
  t->Close();
  return total;
}

std::string Response::GetResponse() {
  std::string out;
  WriteTo([&out](const char* p, std::size_t n) { out.append(p, n); });
  return out;
}

std::int64_t Response::WriteToFile(const std::string& path) {
  // Checked before the open, which would otherwise truncate an existing file for a request that
  // had already failed.
  if (err_) throw *err_;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "open " + path);
  std::int64_t total = 0;
  try {
    total = WriteTo([&](const char* p, std::size_t n) {
      while (n > 0) {
        // write may take fewer bytes than asked, so the loop goes on with the remainder; a call
        // interrupted by a signal is repeated.
        ssize_t put = ::write(fd, p, n);
        if (put < 0) {
          if (errno == EINTR) continue;
          throw std::system_error(errno, std::generic_category(), "write " + path);
        }
        p += put;
        n -= static_cast<std::size_t>(put);
      }
    });
  } catch (...) {
    ::close(fd);
    throw;
  }
  // close can be the first call to report a delayed write error, so its result decides whether the
  // file counts as written.
  if (::close(fd) != 0) throw std::system_error(errno, std::generic_category(), "close " + path);
  return total;
}

response::Response Response::DecodeResponse() {
  // Read outside the try block, so a transport error is not logged as a parse failure.
  std::string text = GetResponse();
  try {
    return nlohmann::json::parse(text).get<response::Response>();
  } catch (const std::exception&) {
    DLOG_DEBUG("Failed to parse response: " + text);
    throw;
  }
}

// The stream takes over the Transfer and can outlive this Response. Its size is -1 when the server
// announced no length.
std::unique_ptr<NopRSCloser> Response::GetRSCloser() {
  if (err_) throw *err_;
  return std::make_unique<NopRSCloser>(std::move(transfer_), content_length_);
}

NopRSCloser::NopRSCloser(std::shared_ptr<Response::Transfer> transfer, std::int64_t size)
    : transfer_(std::move(transfer)), size_(size) {}

NopRSCloser::~NopRSCloser() = default;

void NopRSCloser::Close() {
  if (transfer_) transfer_->Close();
  transfer_.reset();
}

std::size_t NopRSCloser::Read(char* buf, std::size_t n) {
  if (!transfer_) return 0;
  return transfer_->Read(buf, n);
}

// Answers two questions without moving the stream: Seek(0, 0) gives 0 and Seek(0, 2) the announced
// length. Any other seek throws, since received bytes are not kept for a second reading.
std::int64_t NopRSCloser::Seek(std::int64_t offset, int whence) {
  if (offset == 0 && whence == 0) return 0;
  if (offset == 0 && whence == 2) return size_;
  throw std::runtime_error("not implemented");
}

Body::Body(std::string text)
    : stream(std::make_shared<response::StringRSCloser>(std::move(text))) {
  known_size = static_cast<std::int64_t>(static_cast<response::StringRSCloser&>(*stream).Seek(0, 2));
  // Measuring the length left the stream at its end; without this rewind the upload would find
  // nothing to send.
  stream->Seek(0, 0);
}

Body::Body(std::shared_ptr<response::RSCloser> s) : stream(std::move(s)) {}

Option WithTimeout(std::chrono::milliseconds timeout) {
  return [timeout](Options& o) { o.timeout = timeout; };
}
Option WithContext(Context ctx) {
  return [ctx](Options& o) { o.ctx = ctx; };
}
Option WithHeader(HeaderMap header) {
  return [header](Options& o) {
    for (const auto& [name, values] : header) {
      // One list per name, whatever its letter case.
      for (auto it = o.header.begin(); it != o.header.end();) {
        // Setting "Content-Type" therefore replaces an earlier "content-type" instead of sending
        // both.
        if (Lower(it->first) == Lower(name)) it = o.header.erase(it);
        else ++it;
      }
      o.header[name] = values;
    }
  };
}
Option WithContentLength(std::int64_t length) {
  return [length](Options& o) { o.contentLength = length; };
}
Option WithEndpoint(std::string endpoint) {
  return [endpoint](Options& o) { o.endpoint = endpoint; };
}
Option WithTPSLimit(std::string token, double tps, int burst) {
  return [token, tps, burst](Options& o) {
    o.tpsLimiterToken = token;
    o.tps = tps;
    o.tpsBurst = burst;
  };
}

Option WithFollowRedirects(bool follow) {
  return [follow](Options& o) { o.followRedirects = follow; };
}

Option WithIdleTimeout(std::chrono::milliseconds idle) {
  return [idle](Options& o) { o.idleTimeout = idle; };
}
Option WithAbortWhen(std::function<bool()> abort) {
  return [abort = std::move(abort)](Options& o) { o.abortWhen = abort; };
}

// Request works on a copy of `options_`, so the options of one call do not carry over to the next.
// The limiter is held by reference and must outlive the client.
class HTTPClient final : public Client {
 public:
  HTTPClient(Options options, TPSLimiter& limiter) : options_(std::move(options)), limiter_(limiter) {}

  Response Request(const std::string& method, const std::string& target, Body body,
                   const std::vector<Option>& opts) override;

 private:
  std::mutex mu_;
  Options options_;
  TPSLimiter& limiter_;
};

Response HTTPClient::Request(const std::string& method, const std::string& target, Body body,
                             const std::vector<Option>& opts) {
  GlobalInit();
  Options o;
  {
    std::lock_guard<std::mutex> lock(mu_);
    o = options_;
  }
  // The call's options run after the client's, so they win where both set the same field.
  for (const auto& opt : opts) opt(o);

  Response out;
  // Setup and transport failures are returned inside the Response rather than thrown, so callers
  // have to look at Err().
  auto fail = [&out](std::string text) {
    out.err_.emplace(std::move(text));
    return std::move(out);
  };

  std::string url = target;
  if (o.endpoint) {
    CURLU* u = curl_url();
    char* joined = nullptr;
    CURLUcode uc = curl_url_set(u, CURLUPART_URL, o.endpoint->c_str(), 0);
    // Setting a second URL on the same handle resolves it against the first. With an endpoint path
    // of "/v1/", the target "a" gives "/v1/a"; with "/v1" it gives "/a", as does the target "/a"
    // in both cases.
    if (uc == CURLUE_OK) uc = curl_url_set(u, CURLUPART_URL, target.c_str(), 0);
    if (uc == CURLUE_OK) uc = curl_url_get(u, CURLUPART_URL, &joined, 0);
    std::string err = uc == CURLUE_OK ? "" : std::string("parse \"") + target + "\": " + curl_url_strerror(uc);
    if (joined) url = joined;
    curl_free(joined);
    curl_url_cleanup(u);
    if (!err.empty()) return fail(err);
  }
  // An explicit length of 0 drops the stream, so the request takes the path without a body below.
  if (o.contentLength == 0) body = Body();

  auto t = std::make_shared<Response::Transfer>();
  t->ctx = o.ctx;
  t->idle = o.idleTimeout;
  t->abort_when = o.abortWhen;
  t->body = body.stream;
  t->multi = curl_multi_init();
  t->easy = curl_easy_init();
  if (!t->multi || !t->easy) return fail("cannot create an HTTP transfer");
  CURL* e = t->easy;
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
  // Keeps libcurl from using signals for its timeouts, which does not work well in a process with
  // several threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  // The trust store of OpenSSL's own convention, when named, replaces the system's bundle.
  if (const char* ca = std::getenv("SSL_CERT_FILE"); ca && *ca) curl_easy_setopt(e, CURLOPT_CAINFO, ca);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect cannot lead to another scheme, such as a local file.
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, o.followRedirects ? 1L : 0L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, 30000L);
  // Limits the whole transfer, including the time the reader spends on the body; 0 means no limit.
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(o.timeout.count()));
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Response::Transfer::OnWrite);
  // The raw pointer stays valid when `t` moves into the Response, because only the shared pointer
  // moves, not the Transfer.
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Response::Transfer::OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());

  if (!body.empty()) {
    // A length given by the caller goes before the size the body knows of itself.
    std::int64_t size = o.contentLength > 0 ? o.contentLength : body.known_size;
    if (size < 0) {
      // A seekable stream gives its remaining length; one that cannot seek goes out chunked.
      try {
        std::int64_t cur = body.stream->Seek(0, 1);
        std::int64_t end = body.stream->Seek(0, 2);
        body.stream->Seek(cur, 0);
        // A stream of 1,000 bytes standing at 100 gives 900.
        size = end - cur;
      } catch (const std::exception&) {
        size = -1;
      }
    }
    curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(e, CURLOPT_READFUNCTION, &Response::Transfer::OnRead);
    curl_easy_setopt(e, CURLOPT_READDATA, t.get());
    curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(size));
    // The upload option alone would send PUT; this puts the real method name on the request.
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    // Tells libcurl that no body follows. With just the method name changed, it would wait for the
    // announced bytes.
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    if (method == "POST" || method == "PUT" || method == "PATCH") {
      // An explicit empty body makes libcurl announce a length of 0 for these methods.
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, "");
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    }
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  bool has_expect = false;
  for (const auto& [name, values] : o.header) {
    std::string key = CanonicalHeaderKey(name);
    if (key == "Expect") has_expect = true;
    std::string joined;
    for (std::size_t i = 0; i < values.size(); ++i) joined += (i ? " " : "") + values[i];
    // A line break inside a field would begin another header line, so the request fails before
    // anything is sent.
    for (char c : key + joined)
      if (c == '\r' || c == '\n') return fail("invalid header field value for \"" + key + "\"");
    // In libcurl's header list "Name;" sends the header with an empty value, whereas "Name:" would
    // remove it.
    t->headers = curl_slist_append(t->headers, (joined.empty() ? key + ";" : key + ": " + joined).c_str());
  }
  // Never wait for a "100 Continue" that many servers do not send.
  if (!has_expect) t->headers = curl_slist_append(t->headers, "Expect:");
  // libcurl does not copy this list, so the Transfer keeps it until Close.
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headers);

  // Comes last before sending, so a request that fails during setup uses up no token. When the
  // context ends during the wait, PumpUntil notices it first and reports it without contacting the
  // server.
  if (o.tps > 0) limiter_.Limit(o.ctx, o.tpsLimiterToken, o.tps, o.tpsBurst);

  curl_multi_add_handle(t->multi, e);
  t->added = true;
  t->PumpUntil([&t] { return t->started; });
  // Covers transport errors only; a status such as 404 is a normal answer until CheckHTTPResponse
  // is asked.
  if (t->done && !t->error.empty()) return fail(t->error);

  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  curl_off_t length = -1;
  curl_easy_getinfo(e, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  out.status_ = static_cast<int>(status);
  out.content_length_ = length;
  out.headers_ = t->answer_headers;
  out.transfer_ = std::move(t);
  return out;
}

std::unique_ptr<Client> NewClient(const std::vector<Option>& opts) {
  Options o;
  for (const auto& opt : opts) opt(o);
  // Clients share the process-wide limiter, so requests with the same limiter token, rate and
  // burst draw on one bucket whichever client sends them.
  return std::make_unique<HTTPClient>(std::move(o), ProcessLimiter());
}

}  // namespace dravo::drive::request
