#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "drive/request/context.h"
#include "drive/response/response.h"

// The outgoing HTTP client of the storage drivers and the thumbnail makers (libcurl underneath).
// A request answers a Response that carries either the received answer or the error; answer
// bodies are streamed (bounded buffering), so large downloads never sit in memory.
namespace dravo::drive::request {

// Header names are matched case-insensitively and sent in their canonical form ("cache-control"
// goes out as "Cache-Control"); several values under one name are joined with single spaces.
using HeaderMap = std::map<std::string, std::vector<std::string>>;

// Any failure of a request: building it, sending it, a check, or reading its answer.
class RequestError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The per-call settings. Defaults: 30 s overall limit, no headers, the background context, length
// as the body gives it, no endpoint, no rate limit.
struct Options {
  // Overall limit of one request, connection and body included; 0 = no limit.
  std::chrono::milliseconds timeout{30000};
  HeaderMap header;
  Context ctx;
  // -1: as the body gives it (a seekable body's size, else chunked); 0: no body at all; other: the
  // declared length.
  std::int64_t contentLength = -1;
  // When set, the target is resolved against it as a relative reference.
  std::optional<std::string> endpoint;
  std::string tpsLimiterToken;
  double tps = 0;  // requests per second for tpsLimiterToken; <= 0: no limit
  int tpsBurst = 0;
  // Redirects are followed (at most 10) unless turned off; a redirect answer then comes back as
  // it is, with its "Location" header.
  bool followRedirects = true;
  // Ends the transfer with an error when no answer byte has arrived for this long (streamed
  // answers that may go silent); 0 = no such limit.
  std::chrono::milliseconds idleTimeout{0};
  // Asked at least every 100 ms while the transfer waits for the network; true ends it with the
  // error "aborted" (a reader whose own client has left).
  std::function<bool()> abortWhen;
};

using Option = std::function<void(Options&)>;
Option WithTimeout(std::chrono::milliseconds timeout);
Option WithContext(Context ctx);
// Sets each name's value list (replacing an earlier list under the same name).
Option WithHeader(HeaderMap header);
Option WithContentLength(std::int64_t length);
Option WithEndpoint(std::string endpoint);
Option WithTPSLimit(std::string token, double tps, int burst);
Option WithFollowRedirects(bool follow);
Option WithIdleTimeout(std::chrono::milliseconds idle);
Option WithAbortWhen(std::function<bool()> abort);

class NopRSCloser;

// The outcome of one request. Move-only; while its body has not been read the transfer is kept
// open (and closed with the Response).
class Response {
 public:
  Response();
  ~Response();
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;

  // Set when building or sending the request failed or a check failed.
  const std::optional<RequestError>& Err() const { return err_; }
  // The answer's status (0 when there is no answer), its headers (names lower-cased, the last
  // value of a repeated name), and its declared length (-1 when the answer declared none).
  int StatusCode() const { return status_; }
  const std::map<std::string, std::string>& Headers() const { return headers_; }
  std::string Header(const std::string& name) const;
  std::int64_t ContentLength() const { return content_length_; }

  // Leaves an earlier error alone; otherwise a status other than `expected` becomes the error
  // "服务器返回非正常HTTP状态%d" filled with the received status.
  Response& CheckHTTPResponse(int expected);
  // The whole body as text, the body then closed. Throws Err() when set, or the read's error.
  std::string GetResponse();
  // The body decoded as the common {"code","data","msg","error"} record; throws Err(), a read
  // error, or the JSON error (the text is logged at debug level first).
  response::Response DecodeResponse();
  // The body as a stream (Size = the declared length or -1). Throws Err() when set.
  std::unique_ptr<NopRSCloser> GetRSCloser();
  // Streams the body into `sink` (called with each chunk) and returns the byte count; throws Err(),
  // a transport error, or what the sink throws.
  std::int64_t WriteTo(const std::function<void(const char*, std::size_t)>& sink);
  // Streams the body into a file (created or truncated, mode 0666 before the umask).
  std::int64_t WriteToFile(const std::string& path);

  struct Transfer;  // the live libcurl transfer

 private:
  friend class HTTPClient;
  friend class NopRSCloser;
  std::optional<RequestError> err_;
  int status_ = 0;
  std::map<std::string, std::string> headers_;
  std::int64_t content_length_ = -1;
  std::shared_ptr<Transfer> transfer_;
};

// A stream over an answer body. It reads the real body from its first byte; it cannot move:
// Seek(0, start) answers 0, Seek(0, end) answers Size(), anything else throws "not implemented".
class NopRSCloser final : public response::RSCloser {
 public:
  explicit NopRSCloser(std::shared_ptr<Response::Transfer> transfer, std::int64_t size);
  ~NopRSCloser() override;

  void Close() override;
  std::size_t Read(char* buf, std::size_t n) override;
  std::int64_t Seek(std::int64_t offset, int whence) override;

  std::int64_t Size() const { return size_; }
  void SetContentLength(std::int64_t size) { size_ = size; }

 private:
  std::shared_ptr<Response::Transfer> transfer_;
  std::int64_t size_;
};

// A body to send. Either bytes held here or a stream borrowed from the caller (kept alive by the
// shared pointer until the request has been sent).
struct Body {
  Body() = default;
  Body(std::string text);                           // NOLINT: implicit on purpose
  Body(const char* text) : Body(std::string(text)) {}  // NOLINT
  Body(std::shared_ptr<response::RSCloser> stream);  // NOLINT
  template <class T, class = std::enable_if_t<std::is_base_of_v<response::RSCloser, T>>>
  Body(std::shared_ptr<T> s) : Body(std::shared_ptr<response::RSCloser>(std::move(s))) {}  // NOLINT

  bool empty() const { return !stream; }
  std::shared_ptr<response::RSCloser> stream;
  std::int64_t known_size = -1;  // the size when it is known without seeking
};

class Client {
 public:
  virtual ~Client() = default;
  // Sends `method` to `target`. Never throws: every failure travels in the Response.
  virtual Response Request(const std::string& method, const std::string& target, Body body = {},
                           const std::vector<Option>& opts = {}) = 0;
};

// Paces requests per token with one token bucket each.
class TPSLimiter {
 public:
  virtual ~TPSLimiter() = default;
  // Waits until one token of `token`'s bucket is free, or until `ctx` is done (not reported).
  // A bucket whose rate or burst differs from the one asked is replaced by a full new one.
  virtual void Limit(const Context& ctx, const std::string& token, double rate, int burst) = 0;
};

// The time a limiter reads and waits by: the steady clock, or one a test moves by hand.
class LimiterClock {
 public:
  virtual ~LimiterClock() = default;
  virtual std::chrono::steady_clock::time_point Now() = 0;
  // Waits about `d`; the limiter reads Now() again after it.
  virtual void Sleep(std::chrono::steady_clock::duration d) = 0;
};

// The process-wide limiter every client uses.
TPSLimiter& ProcessLimiter();
// A limiter of its own with an empty bucket map, on `clock` (the steady clock when null).
std::unique_ptr<TPSLimiter> NewMultipleBucketLimiter(std::shared_ptr<LimiterClock> clock = nullptr);

// A client with the defaults above, `opts` applied in order, and the process-wide limiter.
std::unique_ptr<Client> NewClient(const std::vector<Option>& opts = {});

}  // namespace dravo::drive::request
