/*
 * Signs and sends single-object requests to a Tencent COS bucket, and builds presigned download
 * links. PutObject, GetObject and DeleteObject go through SendSigned, which picks the headers to
 * sign, asks Authorization for the signature and hands the request to the shared S3 transport;
 * RequireSuccess then judges the response. PresignGetObject sends nothing and puts the same kind
 * of signature in the URL. The signed host and the requested URL both come from the bucket address
 * checked in the constructor.
 */
#include "drive/cos/client.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "drive/s3/digest.h"
#include "drive/s3/escape.h"

namespace dravo::drive::cos {
namespace {

std::time_t Now() { return std::time(nullptr); }

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Names and values encoded, names lower-cased, sorted by name: the "a=1&b=2" text and the
// "a;b" name list of the signature.
std::pair<std::string, std::string> Canonical(const std::vector<std::pair<std::string, std::string>>& items) {
  std::vector<std::pair<std::string, std::string>> enc;
  for (const auto& [k, v] : items) enc.emplace_back(Lower(s3::UriEncode(k, false)), s3::UriEncode(v, false));
  // Sorted after encoding, because the order must hold for the text that is signed. {"Range","x"},
  // {"host","h"} gives "host=h&range=x" and "host;range".
  std::sort(enc.begin(), enc.end());
  std::string text, names;
  for (const auto& [k, v] : enc) {
    // Every entry adds at least "=", so text is empty only before the first one, even when a name
    // is empty.
    if (!text.empty()) {
      text.push_back('&');
      names.push_back(';');
    }
    text += k + "=" + v;
    names += k;
  }
  return {text, names};
}

// Headers that take part in the signature: host, the content headers and x-cos-*.
bool SignedHeader(const std::string& lower) {
  return lower == "host" || lower == "content-type" || lower == "content-length" || lower == "content-md5" ||
         lower == "content-disposition" || lower == "content-encoding" || lower == "cache-control" ||
         lower == "expires" || lower == "range" || lower.rfind("x-cos-", 0) == 0;
}

}  // namespace

std::string BucketUrl(const std::string& bucket, const std::string& region) {
  return "https://" + bucket + ".cos." + region + ".myqcloud.com";
}

CosClient::CosClient(CosConfig cfg) : cfg_(std::move(cfg)), clock_(&Now) {
  while (!cfg_.bucket_url.empty() && cfg_.bucket_url.back() == '/') cfg_.bucket_url.pop_back();
  // Only a bare host passes: Authorization signs "/" + key, so a path in the address would not be
  // covered. BucketUrl with an empty bucket gives a host that starts with ".cos", which the dot
  // test catches.
  s3::UrlParts u;
  if (!s3::SplitUrl(cfg_.bucket_url, u) || !u.path.empty() || u.host.empty() || u.host[0] == '.')
    throw std::invalid_argument("invalid COS bucket address");
  host_ = u.host;
}

std::string CosClient::ObjectUrl(const std::string& key) const {
  return cfg_.bucket_url + "/" + s3::UriEncode(key, true);
}

std::string CosClient::Authorization(const std::string& method, const std::string& key, const QueryList& query,
                                     const HeaderList& headers, std::time_t start, std::time_t end) const {
  const std::string key_time = std::to_string(start) + ";" + std::to_string(end);
  auto [params, param_list] = Canonical(query);
  auto [hdrs, header_list] = Canonical(headers);
  // The secret does not sign the request directly: it signs the time window, and the hex text of
  // that result, not its raw bytes, is the key of the second HMAC.
  const std::string sign_key = s3::HexLower(s3::HmacSha1Raw(cfg_.secret_key, key_time));
  // The key goes in as it is, while ObjectUrl escapes it for the URL. An empty params or hdrs
  // still keeps its own line.
  const std::string http = Lower(method) + "\n/" + key + "\n" + params + "\n" + hdrs + "\n";
  const std::string to_sign = "sha1\n" + key_time + "\n" + s3::Sha1Hex(http) + "\n";
  const std::string sig = s3::HexLower(s3::HmacSha1Raw(sign_key, to_sign));
  return "q-sign-algorithm=sha1&q-ak=" + cfg_.secret_id + "&q-sign-time=" + key_time + "&q-key-time=" + key_time +
         "&q-header-list=" + header_list + "&q-url-param-list=" + param_list + "&q-signature=" + sig;
}

namespace {

s3::StoreResponse SendSigned(const CosClient& c, const std::string& host, const std::string& url,
                             const std::string& method, const std::string& key, HeaderList headers, const Body& body,
                             const std::string& response_file, std::time_t now, long timeout) {
  // The host is signed but not added to the request's headers, so it must equal the one the URL
  // leads to.
  HeaderList signed_headers{{"host", host}};
  for (const auto& [k, v] : headers)
    if (SignedHeader(Lower(k))) signed_headers.emplace_back(k, v);
  // The window opens one second early and ends 900 seconds ahead: at 1000 it is "999;1900". The
  // query is empty because these URLs carry none.
  headers.emplace_back("Authorization", c.Authorization(method, key, {}, signed_headers, now - 1, now + 900));
  s3::StoreRequest req;
  req.method = method;
  req.url = url;
  req.headers = std::move(headers);
  req.body = body;
  req.response_file = response_file;
  req.timeout_seconds = timeout;
  return s3::Perform(req);
}

}  // namespace

std::string CosClient::PutObject(const std::string& key, const Body& body, const HeaderList& extra) const {
  HeaderList headers = extra;
  bool has_type = std::any_of(headers.begin(), headers.end(), [](const auto& h) { return Lower(h.first) == "content-type"; });
  // Added before signing, since content-type is among the signed headers; a caller's own type, in
  // any letter case, is kept.
  if (!has_type) headers.emplace_back("Content-Type", "application/octet-stream");
  auto resp = SendSigned(*this, host_, ObjectUrl(key), "PUT", key, headers, body, {}, clock_(), cfg_.timeout_seconds);
  s3::RequireSuccess(resp, "PutObject");
  return resp.headers.count("ETag") ? resp.headers["ETag"] : std::string();
}

GetResult CosClient::GetObject(const std::string& key, const std::string& dest_file,
                               std::optional<ByteRange> range) const {
  HeaderList headers;
  // Range is among the signed headers too, so it has to be in the list before SendSigned runs.
  if (range) headers.emplace_back("Range", range->Header());
  auto resp = SendSigned(*this, host_, ObjectUrl(key), "GET", key, headers, Body::None(), dest_file, clock_(),
                         cfg_.timeout_seconds);
  s3::RequireSuccess(resp, "GetObject");
  GetResult r;
  r.status = resp.status;
  if (resp.headers.count("Content-Length")) r.content_length = std::stoll(resp.headers["Content-Length"]);
  if (resp.headers.count("ETag")) r.etag = resp.headers["ETag"];
  if (resp.headers.count("Content-Type")) r.content_type = resp.headers["Content-Type"];
  return r;
}

void CosClient::DeleteObject(const std::string& key) const {
  auto resp = SendSigned(*this, host_, ObjectUrl(key), "DELETE", key, {}, Body::None(), {}, clock_(),
                         cfg_.timeout_seconds);
  s3::RequireSuccess(resp, "DeleteObject");
}

std::string CosClient::PresignGetObject(const std::string& key, long expires, const QueryList& query) const {
  std::time_t now = clock_();
  // Only the host is signed as a header, since whoever opens the link sends their own. The query
  // is signed, so the URL built below must carry the same parameters.
  std::string auth = Authorization("GET", key, query, {{"host", host_}}, now, now + expires);
  std::string q;
  for (const auto& [k, v] : query) q += (q.empty() ? "" : "&") + s3::UriEncode(k, false) + "=" + s3::UriEncode(v, false);
  // The authorisation travels as query parameters; its ";" separators are encoded.
  std::string a;
  // For example, q-sign-time=1000;1900 becomes q-sign-time=1000%3B1900.
  for (auto& [k, v] : s3::ParseQuery(auth)) a += (a.empty() ? "" : "&") + k + "=" + s3::UriEncode(v, false);
  return ObjectUrl(key) + "?" + (q.empty() ? a : q + "&" + a);
}

}  // namespace dravo::drive::cos
