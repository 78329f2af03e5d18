/*
 * Signs requests for an Aliyun OSS bucket, sends them and picks the results out of headers and
 * XML. Each store operation prepares its headers, query and body and hands them to Send, which
 * dates, signs and performs the request; the operation then turns a failed reply into an exception
 * through RequireSuccess. SignUrl makes no request: it uses the same StringToSign with an expiry
 * time in place of the date. A multipart upload runs from InitiateMultipartUpload through
 * UploadPart to CompleteMultipartUpload or AbortMultipartUpload, tied together by the upload id.
 */
#include "drive/oss/client.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <stdexcept>

#include "drive/s3/digest.h"
#include "drive/s3/escape.h"
#include "utils/http_date.h"

namespace dravo::drive::oss {
namespace {

// Has the signature clock_ needs; std::time takes an argument and cannot be stored there itself.
std::time_t Now() { return std::time(nullptr); }

}  // namespace

std::string HttpDate(std::time_t t) { return utils::HttpDate(t); }

// The first match wins. An absent header and an empty one look the same to the caller, which suits
// StringToSign, where both leave a blank line.
std::string HeaderValue(const HeaderList& headers, const std::string& name) {
  for (const auto& [k, v] : headers)
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  return {};
}

// The prefix must be given in lower case, as it is compared with lower-cased names. The map does
// the sorting, and of two headers with the same name the later value stays. For example
// "X-OSS-Copy-Source" with " /b/k " becomes "x-oss-copy-source:/b/k" and a newline.
std::string CanonicalPrefixedHeaders(const HeaderList& headers, const std::string& prefix) {
  std::map<std::string, std::string> picked;
  for (const auto& [k, v] : headers) {
    std::string n = k;
    for (char& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (n.rfind(prefix, 0) != 0) continue;
    std::string val = v;
    while (!val.empty() && val.back() == ' ') val.pop_back();
    // A value of blanks alone is already empty here; the search then finds nothing, and the npos
    // case erases zero characters.
    val.erase(0, val.find_first_not_of(' ') == std::string::npos ? val.size() : val.find_first_not_of(' '));
    picked[n] = val;
  }
  std::string out;
  for (const auto& [k, v] : picked) out += k + ":" + v + "\n";
  return out;
}

bool OssClient::ValidBucketName(const std::string& name) {
  // The length is tested first, so front and back are not called on an empty name.
  if (name.size() < 3 || name.size() > 63 || name.front() == '-' || name.back() == '-') return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

OssClient::OssClient(OssConfig cfg) : cfg_(std::move(cfg)), clock_(&Now) {
  if (!ValidBucketName(cfg_.bucket)) throw std::invalid_argument("invalid bucket name " + cfg_.bucket);
  origin_ = s3::EndpointOrigin(cfg_.endpoint, "https");
  s3::UrlParts u;
  // A path longer than "/" is refused, because ObjectUrl rebuilds addresses from scheme and host
  // and would drop it.
  if (cfg_.endpoint.empty() || !s3::SplitUrl(origin_, u) || u.path.size() > 1)
    throw std::invalid_argument("invalid endpoint");
  path_style_ = s3::IsIpHost(u.host);
}

// With bucket "b" and key "k" an IP host gives host/b/k, any other b.host/k. An empty key leaves
// the address ending in "/", which is the bucket itself. The constructor has already parsed the
// same origin, so the result of SplitUrl is not checked again.
std::string OssClient::ObjectUrl(const std::string& key) const {
  s3::UrlParts u;
  s3::SplitUrl(origin_, u);
  std::string path = "/" + s3::UriEncode(key, true);
  if (path_style_) return u.scheme + "://" + u.host + "/" + cfg_.bucket + path;
  return u.scheme + "://" + cfg_.bucket + "." + u.host + path;
}

// The key and the sub-resource values go in unencoded, unlike in the address. For bucket "b", key
// "k", uploadId=U and partNumber=2 the resource is "/b/k?partNumber=2&uploadId=U"; a name with an
// empty value stands alone, as in "/b/?delete".
std::string OssClient::StringToSign(const std::string& method, const std::string& key, const HeaderList& headers,
                                    const std::string& date_or_expires, const QueryList& subresources) const {
  std::string resource = "/" + cfg_.bucket + "/" + key;
  QueryList sorted = subresources;
  std::sort(sorted.begin(), sorted.end());
  char sep = '?';
  for (const auto& [k, v] : sorted) {
    resource += sep + k;
    if (!v.empty()) resource += "=" + v;
    sep = '&';
  }
  return method + "\n" + HeaderValue(headers, "Content-MD5") + "\n" + HeaderValue(headers, "Content-Type") + "\n" +
         date_or_expires + "\n" + CanonicalPrefixedHeaders(headers, "x-oss-") + resource;
}

s3::StoreResponse OssClient::Send(const std::string& method, const std::string& key, const QueryList& query,
                                  HeaderList headers, const Body& body, const std::string& response_file,
                                  const QueryList& plain) const {
  // The clock is read once, since the Date header and the signed text must agree to the second.
  const std::string date = HttpDate(clock_());
  headers.emplace_back("Date", date);
  // All headers that the signature covers must be in the list by now; Authorization is added
  // afterwards, as it carries the result.
  std::string sig = s3::Base64(s3::HmacSha1Raw(cfg_.secret_key, StringToSign(method, key, headers, date, query)));
  headers.emplace_back("Authorization", "OSS " + cfg_.access_key + ":" + sig);
  s3::StoreRequest req;
  req.method = method;
  req.url = ObjectUrl(key);
  if (key.empty() && !req.url.empty() && req.url.back() != '/') req.url += "/";
  // The order of items in the address has no effect on the signature, which sorts its own copy of
  // the signed ones.
  QueryList all = plain;
  all.insert(all.end(), query.begin(), query.end());
  std::string q = s3::EncodeQueryItems(all);
  if (!q.empty()) req.url += "?" + q;
  req.headers = std::move(headers);
  req.body = body;
  req.response_file = response_file;
  req.connect_timeout_seconds = cfg_.connect_timeout_seconds;
  req.timeout_seconds = cfg_.timeout_seconds;
  return s3::Perform(req);
}

// To walk all keys, pass each page's next back as the token until truncated is false. Only the
// continuation token is signed; list-type and prefix go in as plain items.
s3::ListPage OssClient::ListObjectsV2(const std::string& prefix, const std::string& token) const {
  QueryList signed_query;
  if (!token.empty()) signed_query.emplace_back("continuation-token", token);
  auto resp = Send("GET", "", signed_query, {}, Body::None(), {}, {{"list-type", "2"}, {"prefix", prefix}});
  s3::RequireSuccess(resp, "ListObjectsV2");
  s3::ListPage page;
  page.objects = s3::ListedObjects(resp.body);
  page.truncated = s3::XmlText(resp.body, "IsTruncated") == "true";
  page.next = s3::XmlText(resp.body, "NextContinuationToken");
  // An empty token asks for the first page, so a caller that went on with one would list the same
  // keys forever.
  if (page.truncated && page.next.empty())
    throw s3::StoreError(resp.status, "", "ListObjectsV2: truncated without a token");
  return page;
}

std::string OssClient::PutObject(const std::string& key, const Body& body, const HeaderList& extra) const {
  HeaderList headers = extra;
  // The default is set before Send because Content-Type is part of the signed text.
  if (HeaderValue(headers, "Content-Type").empty()) headers.emplace_back("Content-Type", "application/octet-stream");
  auto resp = Send("PUT", key, {}, headers, body);
  s3::RequireSuccess(resp, "PutObject");
  return resp.headers.count("ETag") ? resp.headers["ETag"] : std::string();
}

// The source travels in an x-oss- header, so the signature covers it without further work, and the
// request body stays empty.
void OssClient::CopyObject(const std::string& from, const std::string& to) const {
  HeaderList headers{{"x-oss-copy-source", "/" + cfg_.bucket + "/" + s3::UriEncode(from, true)}};
  auto resp = Send("PUT", to, {}, headers, Body::None());
  s3::RequireSuccess(resp, "CopyObject");
}

// A range asks for part of the object, and content_length is then the length of that reply. Fields
// whose header is missing keep their defaults.
GetResult OssClient::GetObject(const std::string& key, const std::string& dest_file,
                               std::optional<ByteRange> range) const {
  HeaderList headers;
  if (range) headers.emplace_back("Range", range->Header());
  auto resp = Send("GET", key, {}, headers, Body::None(), dest_file);
  s3::RequireSuccess(resp, "GetObject");
  GetResult r;
  r.status = resp.status;
  if (resp.headers.count("Content-Length")) r.content_length = std::stoll(resp.headers["Content-Length"]);
  if (resp.headers.count("ETag")) r.etag = resp.headers["ETag"];
  if (resp.headers.count("Content-Type")) r.content_type = resp.headers["Content-Type"];
  return r;
}

// An empty list returns without a request. Refusal of the whole request throws, while keys the
// store could not delete come back in the result, one for each Error block.
std::vector<DeleteFailure> OssClient::DeleteObjects(const std::vector<std::string>& keys, bool quiet) const {
  if (keys.empty()) return {};
  if (keys.size() > 1000) throw std::invalid_argument("DeleteObjects takes at most 1000 keys");
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Delete><Quiet>" + std::string(quiet ? "true" : "false") +
                    "</Quiet>";
  for (const auto& k : keys) xml += "<Object><Key>" + s3::XmlEscape(k) + "</Key></Object>";
  xml += "</Delete>";
  // The digest must be taken from the very text that is sent; any later change to xml would make
  // the two disagree.
  HeaderList headers{{"Content-MD5", s3::Base64(s3::Md5Raw(xml))}, {"Content-Type", "application/xml"}};
  auto resp = Send("POST", "", {{"delete", ""}}, headers, Body::FromText(xml));
  s3::RequireSuccess(resp, "DeleteObjects");
  std::vector<DeleteFailure> failures;
  for (const auto& block : s3::XmlBlocks(resp.body, "Error"))
    failures.push_back({s3::XmlText(block, "Key"), s3::XmlText(block, "Code"), s3::XmlText(block, "Message")});
  return failures;
}

MultipartUpload OssClient::InitiateMultipartUpload(const std::string& key) const {
  auto resp = Send("POST", key, {{"uploads", ""}}, {{"Content-Type", "application/octet-stream"}}, Body::FromText(""));
  s3::RequireSuccess(resp, "InitiateMultipartUpload");
  MultipartUpload up{cfg_.bucket, key, s3::XmlText(resp.body, "UploadId")};
  // Without an id no later part, completion or abort could refer to this upload.
  if (up.upload_id.empty()) throw s3::StoreError(resp.status, "", "InitiateMultipartUpload: no upload id");
  return up;
}

// Returns the part's ETag, which the caller has to keep with the part number for the completion
// list; it is empty if the reply has none.
std::string OssClient::UploadPart(const MultipartUpload& up, int part_number, const Body& body) const {
  auto resp = Send("PUT", up.key, {{"partNumber", std::to_string(part_number)}, {"uploadId", up.upload_id}},
                   {{"Content-Type", "application/octet-stream"}}, body);
  s3::RequireSuccess(resp, "UploadPart");
  return resp.headers.count("ETag") ? resp.headers["ETag"] : std::string();
}

std::string OssClient::CompleteMultipartUpload(const MultipartUpload& up,
                                               const std::vector<CompletedPart>& parts) const {
  const std::string xml = s3::CompleteMultipartXml(parts);
  auto resp = Send("POST", up.key, {{"uploadId", up.upload_id}}, {{"Content-Type", "application/xml"}},
                   Body::FromText(xml));
  s3::RequireSuccess(resp, "CompleteMultipartUpload");
  // Here the ETag comes from the reply's XML, not from a header as with UploadPart.
  return s3::XmlText(resp.body, "ETag");
}

void OssClient::AbortMultipartUpload(const MultipartUpload& up) const {
  auto resp = Send("DELETE", up.key, {{"uploadId", up.upload_id}}, {}, Body::None());
  s3::RequireSuccess(resp, "AbortMultipartUpload");
}

// The lifetime counts from now: a clock of 1000 and expires of 60 give "1060", used both in the
// signed text and as the Expires item. No headers are signed, so a request using the address must
// not add a Content-Type, Content-MD5 or x-oss- header, or the store computes a different
// signature.
std::string OssClient::SignUrl(const std::string& method, const std::string& key, long expires,
                               const QueryList& params) const {
  const std::string exp = std::to_string(static_cast<long long>(clock_()) + expires);
  HeaderList headers;
  std::string sig = s3::Base64(s3::HmacSha1Raw(cfg_.secret_key, StringToSign(method, key, headers, exp, params)));
  QueryList q = params;
  q.emplace_back("OSSAccessKeyId", cfg_.access_key);
  q.emplace_back("Expires", exp);
  q.emplace_back("Signature", sig);
  return ObjectUrl(key) + "?" + s3::EncodeQueryItems(q);
}

}  // namespace dravo::drive::oss
