#pragma once

#include <any>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "utils/error.h"

namespace Poco::Net {
class HTTPServerRequest;
class HTTPServerResponse;
}  // namespace Poco::Net

// The request context every handler and middleware receives. Handler files include this header
// and never the HTTP library; the server adapter (src/server) fills it per request.
namespace dravo::router {

struct CaseLess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const;
};
// Header names compare without regard to case; a name may repeat.
using HeaderMap = std::multimap<std::string, std::string, CaseLess>;
// Query items in the order of the request, decoded as an HTML form decodes them.
using QueryList = std::vector<std::pair<std::string, std::string>>;

// Receives the raw connection of a request that leaves HTTP (the websocket upgrade). It runs on
// the connection's own thread and may block for the whole life of the connection; the connection
// is closed when it returns. Code using it includes Poco/Net/WebSocket.h in its own .cpp.
using ConnectionHandler = std::function<void(Poco::Net::HTTPServerRequest&, Poco::Net::HTTPServerResponse&)>;

// What the server adapter supplies beneath a context.
class Exchange {
 public:
  virtual ~Exchange() = default;
  virtual std::istream& RequestBody() = 0;
  // The Content-Length of the request, -1 when not given (chunked or no body).
  virtual std::int64_t RequestLength() const = 0;
  // Sends the status line and headers; the returned stream takes the body. `length` -1 sends the
  // body chunked. For HEAD requests the stream discards what is written.
  virtual std::ostream& SendHead(int status, const HeaderMap& headers, std::int64_t length) = 0;
  virtual void TakeOver(const ConnectionHandler& handler) = 0;
  virtual std::string ClientAddress() const = 0;
  // Sends `length` bytes of the open file `fd` from `offset` as (part of) the body, after
  // SendHead returned `body`. The adapter uses sendfile(2) on the socket; this fallback copies
  // through `body` in large pieces. Throws std::runtime_error when the file cannot be read or the
  // client is gone.
  virtual void SendFile(std::ostream& body, int fd, std::int64_t offset, std::int64_t length);
  // True once the client has closed its side of the connection (long waits poll it).
  virtual bool ClientGone() { return false; }
};

class Context {
 public:
  // `target` is the request target as sent ("/api/x?a=1").
  Context(Exchange& exchange, std::string method, std::string_view target, HeaderMap headers);
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // ---- request
  const std::string& Method() const { return method_; }
  // The percent-decoded path ("/s/a b"); routes match against it.
  const std::string& Path() const { return path_; }
  // The path as sent, still escaped.
  const std::string& RawPath() const { return raw_path_; }
  // The query as sent (without "?"), rebuilt when SetQueryItems() changed it.
  const std::string& RawQuery() const { return raw_query_; }
  const QueryList& QueryItems() const { return query_; }
  // First value of a query key; "" when absent.
  std::string Query(std::string_view key) const;
  std::optional<std::string> QueryValue(std::string_view key) const;
  // Replaces the query (the link check strips its keys this way); RawQuery() follows.
  void SetQueryItems(QueryList items);
  const HeaderMap& Headers() const { return headers_; }
  // First value of a header; "" when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  // A cookie's value, unescaped; nullopt when absent.
  std::optional<std::string> Cookie(std::string_view name) const;
  // A path value of the route (":name" or "*name"); "" when the route has none of that name.
  std::string Param(std::string_view name) const;
  std::optional<std::string> ParamValue(std::string_view name) const;
  void SetParams(std::vector<std::pair<std::string, std::string>> params) { params_ = std::move(params); }
  std::string Host() const { return Header("Host"); }
  std::string ClientIP() const;

  // ---- request body
  // The body as a stream, read straight from the connection (or from the kept copy after
  // BodyBytes()). Large bodies are read piecewise from here, never whole.
  std::istream& Body();
  std::int64_t ContentLength() const;
  // Reads the body whole (at most `limit` bytes, the route's body limit when not given) and keeps
  // it, so that later Body() and binding read it again from the start. nullopt when it is larger
  // than the limit, cannot be read, or waited too long for a place among the large bodies.
  std::optional<std::string_view> BodyBytes();
  std::optional<std::string_view> BodyBytes(std::size_t limit);
  // Strict binding: a body that is not JSON fails with HTTP 400 (413 beyond the route's limit,
  // 503 when too many large bodies are being read); the failure status is then fixed for the
  // reply that follows and later headers are not sent.
  bool BindJSON(nlohmann::json& out);
  // Lenient binding: the same test, but the reply keeps its own status. `error` gets the reason.
  bool ShouldBindJSON(nlohmann::json& out, std::string* error = nullptr);
  // The body limit of a route, set by the route table before the handler runs.
  void SetBodyLimit(std::size_t limit) { body_limit_ = limit; }
  std::size_t BodyLimit() const { return body_limit_; }
  // What a route takes unless the table gives it more: sign-in, forms and lists.
  static constexpr std::size_t kJsonLimit = 64u << 10;
  // The most a route may be given; the routes whose bodies carry documents.
  static constexpr std::size_t kLargeJsonLimit = 32u << 20;
  // Bodies above this size are read whole by at most kLargeBodiesAtOnce requests at a time.
  static constexpr std::size_t kLargeBody = 1u << 20;
  static constexpr int kLargeBodiesAtOnce = 4;
  // The bounds of a JSON body: nesting depth and values (objects, arrays and scalars; keys are
  // not counted). A body past them is refused as not JSON before any of its tree is built, so the
  // memory a body costs stays a small multiple of its size.
  static constexpr int kJsonDepth = 64;
  static constexpr std::size_t kJsonValues = 100000;
  // A route whose body is one large document of many values takes its own bound.
  void SetJsonValueLimit(std::size_t values) { json_values_ = values; }

  // ---- values set by middleware ("userID", "fzid", "device", "JWT_PAYLOAD", "thirdapp", ...)
  void Set(const std::string& key, std::any value);
  const std::any* Get(const std::string& key) const;
  // The value as text: a std::string value, else "".
  std::string GetString(const std::string& key) const;
  template <class T>
  const T* GetAs(const std::string& key) const {
    const std::any* v = Get(key);
    return v ? std::any_cast<T>(v) : nullptr;
  }

  // ---- reply
  void SetHeader(std::string_view name, std::string_view value);
  void AddHeader(std::string_view name, std::string_view value);
  void DelHeader(std::string_view name);
  const HeaderMap& ReplyHeaders() const { return reply_headers_; }
  // A JSON body with "application/json; charset=utf-8".
  void JSON(int status, const nlohmann::json& body);
  // The envelope {"status":status,"msg":msg} (and "data" when given) with HTTP 200.
  void Envelope(int status, std::string_view msg);
  void Envelope(int status, std::string_view msg, const nlohmann::json& data);
  // The same envelope with "data" the JSON text that `write` appends (rows written straight
  // into the reply, without a document in between).
  void EnvelopeWith(int status, std::string_view msg, const std::function<void(std::string&)>& write);
  // The one writer of failures: {"status":e.status,"msg":e.msg} with HTTP e.http.
  void Fail(const utils::HttpError& e);
  void HTML(int status, std::string_view html);
  void Text(int status, std::string_view text);
  void Data(int status, std::string_view content_type, std::string_view bytes);
  // A reply without body.
  void Status(int status);
  void Redirect(int status, std::string_view location);
  // Serves a regular file through the one delivery routine (router/delivery.h): content type
  // (from the extension, else sniffed), length, modification time, conditional requests, single
  // and multiple byte ranges, HEAD. False, with nothing sent, when the path is not a readable
  // regular file.
  bool File(const std::filesystem::path& file, std::string_view content_type = {});
  // The same for a file the caller opened (it keeps ownership of `fd`).
  bool File(int fd, std::string_view content_type);
  // Sends part of an open file as body after Stream() started the reply (see Exchange::SendFile).
  void SendFile(std::ostream& body, int fd, std::int64_t offset, std::int64_t length);
  // True once the client has hung up (see Exchange::ClientGone).
  bool ClientGone() { return exchange_.ClientGone(); }
  // Serves bytes from memory with the same conditional and range handling as File().
  void Content(std::string_view bytes, std::string_view content_type, std::int64_t modified_unix);
  // Starts a streamed reply; write the body into the stream. `length` -1 sends it chunked.
  std::ostream& Stream(int status, std::string_view content_type, std::int64_t length = -1);
  // Hands the connection to `handler` (websocket upgrade); see ConnectionHandler.
  void TakeOver(const ConnectionHandler& handler);

  // True once the status line has gone out (or the connection was taken over).
  bool Written() const { return written_; }
  int ReplyStatus() const { return status_; }
  // Ends the middleware chain after the current handler.
  void Abort() { aborted_ = true; }
  bool Aborted() const { return aborted_; }
  // Fixes the HTTP status of the coming reply and freezes the headers (strict binding failure);
  // a later call keeps the first status.
  void LockStatus(int status);

 private:
  std::ostream& Begin(int status, std::int64_t length);

  Exchange& exchange_;
  std::string method_;
  std::string path_;
  std::string raw_path_;
  std::string raw_query_;
  QueryList query_;
  HeaderMap headers_;
  std::vector<std::pair<std::string, std::string>> params_;
  std::map<std::string, std::any, std::less<>> values_;
  std::unique_ptr<std::string> body_copy_;
  std::unique_ptr<std::streambuf> body_view_;
  std::unique_ptr<std::istream> body_stream_;
  std::size_t body_limit_ = kJsonLimit;
  std::size_t json_values_ = kJsonValues;
  bool large_slot_ = false;  // holds one of the places of the large bodies
  bool body_busy_ = false;   // no place came free in time
  HeaderMap reply_headers_;
  int status_ = 200;
  int locked_status_ = 0;
  bool written_ = false;
  bool aborted_ = false;
};

using Handler = std::function<void(Context&)>;

// Parses `text` as one JSON value when it nests at most `max_depth` deep and holds at most
// `max_values` values; false (and `out` null) when it is not JSON or goes past a bound, which is
// found before any of the tree is built.
bool ParseBoundedJSON(std::string_view text, nlohmann::json& out, std::size_t max_values = Context::kJsonValues,
                      int max_depth = Context::kJsonDepth);

// Percent-decoding of a path ("%20" → " "; "+" stays). Invalid escapes are kept as they are.
std::string PathUnescape(std::string_view s);
// Form decoding of a query part ("+" → " ").
std::string QueryUnescape(std::string_view s);
// Form encoding of a query part.
std::string QueryEscape(std::string_view s);
// Parses "a=1&b=2"; keys and values form-decoded.
QueryList ParseQuery(std::string_view raw);
// Writes a query in the standard form: keys in byte order (stable for repeated keys), escaped.
std::string EncodeQuery(const QueryList& items);

}  // namespace dravo::router
