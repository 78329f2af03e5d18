/*
 * Builds HTTP requests for an object store, signs them with an HMAC-SHA1 over a canonical text and
 * turns the XML and header replies into plain results. Each store operation prepares its query,
 * headers and body and hands them to Send, which dates, signs and performs the request; the
 * operation then checks the status with RequireSuccess before it reads the reply. SignUrl shares
 * StringToSign with Send but makes no request. A multipart upload runs from
 * InitiateMultipartUpload through UploadPart to CompleteMultipartUpload or AbortMultipartUpload.
 */
#include "drive/obs/client.h"

#include <algorithm>
#include <cctype>
#include <set>
#include <stdexcept>

#include "drive/s3/digest.h"
#include "drive/s3/escape.h"

namespace dravo::drive::obs {
namespace {

std::time_t Now() { return std::time(nullptr); }

// The query names that belong to the signed resource.
bool SignedParameter(const std::string& name) {
  // Entries must be lower case because the name is lowered before the lookup: "partNumber" is
  // looked up as "partnumber" and matches. A name missing here still travels in the request, but
  // outside the signature.
  static const std::set<std::string> names = {
      "acl", "backtosource", "policy", "torrent", "logging", "location", "storageinfo", "quota", "storageclass",
      "storagepolicy", "requestpayment", "versions", "versioning", "versionid", "uploads", "uploadid",
      "partnumber", "website", "notification", "replication", "lifecycle", "deletebucket", "delete", "cors",
      "restore", "tagging", "append", "position", "response-content-type", "response-content-language",
      "response-expires", "response-cache-control", "response-content-disposition", "response-content-encoding",
      "x-image-process", "x-oss-process", "x-image-save-object", "x-image-save-bucket", "encryption",
      "directcoldaccess", "rename", "name", "metadata", "modify", "attname", "truncate", "length"};
  std::string n = name;
  for (char& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return names.count(n) > 0 || n.rfind("x-amz-", 0) == 0;
}

}  // namespace

// Throws std::invalid_argument when the endpoint is empty, cannot be split, or has a path longer
// than "/", since ObjectUrl puts bucket and key directly after the host and would lose such a
// path.
ObsClient::ObsClient(ObsConfig cfg) : cfg_(std::move(cfg)), clock_(&Now) {
  origin_ = s3::EndpointOrigin(cfg_.endpoint, "https");
  s3::UrlParts u;
  if (cfg_.endpoint.empty() || !s3::SplitUrl(origin_, u) || u.path.size() > 1)
    throw std::invalid_argument("invalid endpoint");
  // A bucket cannot be put in front of an IP address as a host label, so these endpoints carry it
  // in the path instead.
  path_style_ = s3::IsIpHost(u.host);
}

// With bucket "b" and key "x/y" the result ends in "b.host/x/y" for a named host and in
// "host/b/x/y" for an IP endpoint.
std::string ObsClient::ObjectUrl(const std::string& bucket, const std::string& key) const {
  s3::UrlParts u;
  s3::SplitUrl(origin_, u);
  std::string path = "/" + s3::UriEncode(key, true);
  if (path_style_) return u.scheme + "://" + u.host + "/" + bucket + path;
  return u.scheme + "://" + bucket + "." + u.host + path;
}

// The text that gets signed: method, Content-MD5, Content-Type and date (or expiry) on a line
// each, then the x-amz- headers and the resource. The resource has the form "/bucket/key" in both
// address styles, so it does not follow ObjectUrl's path.
std::string ObsClient::StringToSign(const std::string& method, const std::string& bucket, const std::string& key,
                                    const HeaderList& headers, const std::string& date_or_expires,
                                    const QueryList& params) const {
  std::string resource = "/" + bucket + "/" + s3::UriEncode(key, true);
  QueryList sorted;
  for (const auto& p : params)
    if (SignedParameter(p.first)) sorted.push_back(p);
  // The signature needs one fixed order, whatever order the caller listed the parameters in. For
  // example uploadId=U and partNumber=3 give "?partNumber=3&uploadId=U".
  std::sort(sorted.begin(), sorted.end());
  char sep = '?';
  for (const auto& [k, v] : sorted) {
    resource += sep + k;
    // A parameter without a value is signed as its bare name, as in "?uploads".
    if (!v.empty()) resource += "=" + v;
    sep = '&';
  }
  return method + "\n" + oss::HeaderValue(headers, "Content-MD5") + "\n" + oss::HeaderValue(headers, "Content-Type") +
         "\n" + date_or_expires + "\n" + oss::CanonicalPrefixedHeaders(headers, "x-amz-") + resource;
}

// Headers that take part in the signature must be in `headers` on entry, as nothing but Date and
// Authorization is added here. HTTP error statuses are returned, so each caller has to check the
// response itself.
s3::StoreResponse ObsClient::Send(const std::string& method, const std::string& bucket, const std::string& key,
                                  const QueryList& query, HeaderList headers, const Body& body,
                                  const std::string& response_file) const {
  // The clock is read once, so the Date header and the signed text hold the same string.
  const std::string date = oss::HttpDate(clock_());
  headers.emplace_back("Date", date);
  std::string sig =
      s3::Base64(s3::HmacSha1Raw(cfg_.secret_key, StringToSign(method, bucket, key, headers, date, query)));
  headers.emplace_back("Authorization", "AWS " + cfg_.access_key + ":" + sig);
  s3::StoreRequest req;
  req.method = method;
  req.url = ObjectUrl(bucket, key);
  std::string q = s3::EncodeQueryItems(query);
  if (!q.empty()) req.url += "?" + q;
  req.headers = std::move(headers);
  req.body = body;
  req.response_file = response_file;
  req.timeout_seconds = cfg_.timeout_seconds;
  return s3::Perform(req);
}

s3::ListPage ObsClient::ListObjects(const std::string& bucket, const std::string& prefix,
                                    const std::string& marker) const {
  QueryList q{{"encoding-type", "url"}, {"prefix", prefix}};
  if (!marker.empty()) q.emplace_back("marker", marker);
  auto resp = Send("GET", bucket, "", q, {}, Body::None());
  s3::RequireSuccess(resp, "ListObjects");
  s3::ListPage page;
  page.objects = s3::ListedObjects(resp.body);
  // Keys are decoded before the marker is chosen below, so a marker taken from the last key is
  // already in plain form and Send can encode it afresh.
  for (auto& o : page.objects) o.key = s3::PercentDecode(o.key, true);
  page.truncated = s3::XmlText(resp.body, "IsTruncated") == "true";
  page.next = s3::PercentDecode(s3::XmlText(resp.body, "NextMarker"), true);
  // Without a delimiter a store may leave NextMarker out: the last key is where the next page begins.
  if (page.truncated && page.next.empty() && !page.objects.empty()) page.next = page.objects.back().key;
  // An empty marker asks for the first page, so a caller that loops on `truncated` would start
  // over endlessly without this throw.
  if (page.truncated && page.next.empty()) throw s3::StoreError(resp.status, "", "ListObjects: truncated without a marker");
  return page;
}

std::string ObsClient::PutObject(const std::string& bucket, const std::string& key, const Body& body,
                                 const HeaderList& extra) const {
  // The default type has to be in place before Send, because Content-Type is a line of the signed
  // text. A type in `extra` takes precedence.
  HeaderList headers = extra;
  if (oss::HeaderValue(headers, "Content-Type").empty())
    headers.emplace_back("Content-Type", "application/octet-stream");
  auto resp = Send("PUT", bucket, key, {}, headers, body);
  s3::RequireSuccess(resp, "PutObject");
  return resp.headers.count("ETag") ? resp.headers["ETag"] : std::string();
}

void ObsClient::CopyObject(const std::string& bucket, const std::string& from, const std::string& to) const {
  // The source key is escaped here because it travels in a header, where Send does no encoding. As
  // an x-amz- header it is also covered by the signature.
  HeaderList headers{{"x-amz-copy-source", "/" + bucket + "/" + s3::UriEncode(from, true)}};
  auto resp = Send("PUT", bucket, to, {}, headers, Body::None());
  s3::RequireSuccess(resp, "CopyObject");
}

// The body goes to `dest_file`, and the result carries just the status and headers. With a range,
// Content-Length is the size of the returned piece, not of the whole object.
GetResult ObsClient::GetObject(const std::string& bucket, const std::string& key, const std::string& dest_file,
                               std::optional<ByteRange> range) const {
  HeaderList headers;
  if (range) headers.emplace_back("Range", range->Header());
  auto resp = Send("GET", bucket, key, {}, headers, Body::None(), dest_file);
  s3::RequireSuccess(resp, "GetObject");
  GetResult r;
  r.status = resp.status;
  if (resp.headers.count("Content-Length")) r.content_length = std::stoll(resp.headers["Content-Length"]);
  if (resp.headers.count("ETag")) r.etag = resp.headers["ETag"];
  if (resp.headers.count("Content-Type")) r.content_type = resp.headers["Content-Type"];
  return r;
}

// Deletes up to 1000 keys with one request; an empty list returns without contacting the store. A
// failed request throws, while keys the store refuses inside a successful reply come back as
// DeleteFailure entries, so the caller must look at the result.
std::vector<DeleteFailure> ObsClient::DeleteObjects(const std::string& bucket, const std::vector<std::string>& keys,
                                                    bool quiet) const {
  if (keys.empty()) return {};
  if (keys.size() > 1000) throw std::invalid_argument("DeleteObjects takes at most 1000 keys");
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Delete><Quiet>" + std::string(quiet ? "true" : "false") +
                    "</Quiet>";
  for (const auto& k : keys) xml += "<Object><Key>" + s3::XmlEscape(k) + "</Key></Object>";
  xml += "</Delete>";
  // The digest covers the exact bytes sent, so `xml` must not change after this line.
  HeaderList headers{{"Content-MD5", s3::Base64(s3::Md5Raw(xml))}, {"Content-Type", "application/xml"}};
  auto resp = Send("POST", bucket, "", {{"delete", ""}}, headers, Body::FromText(xml));
  s3::RequireSuccess(resp, "DeleteObjects");
  std::vector<DeleteFailure> failures;
  for (const auto& block : s3::XmlBlocks(resp.body, "Error"))
    failures.push_back({s3::XmlText(block, "Key"), s3::XmlText(block, "Code"), s3::XmlText(block, "Message")});
  return failures;
}

MultipartUpload ObsClient::InitiateMultipartUpload(const std::string& bucket, const std::string& key) const {
  auto resp = Send("POST", bucket, key, {{"uploads", ""}}, {{"Content-Type", "application/octet-stream"}},
                   Body::FromText(""));
  s3::RequireSuccess(resp, "InitiateMultipartUpload");
  MultipartUpload up{bucket, key, s3::XmlText(resp.body, "UploadId")};
  // Without an id no part could be uploaded and the upload could be neither completed nor aborted,
  // so an empty one counts as a failure.
  if (up.upload_id.empty()) throw s3::StoreError(resp.status, "", "InitiateMultipartUpload: no upload id");
  return up;
}

// Returns the part's ETag, or "" when the reply has none. The S3 protocol has the completing
// request name each part by number and ETag, so the caller should keep it.
std::string ObsClient::UploadPart(const MultipartUpload& up, int part_number, const Body& body) const {
  auto resp = Send("PUT", up.bucket, up.key, {{"partNumber", std::to_string(part_number)}, {"uploadId", up.upload_id}},
                   {{"Content-Type", "application/octet-stream"}}, body);
  s3::RequireSuccess(resp, "UploadPart");
  return resp.headers.count("ETag") ? resp.headers["ETag"] : std::string();
}

std::string ObsClient::CompleteMultipartUpload(const MultipartUpload& up,
                                               const std::vector<CompletedPart>& parts) const {
  const std::string xml = s3::CompleteMultipartXml(parts);
  auto resp = Send("POST", up.bucket, up.key, {{"uploadId", up.upload_id}}, {{"Content-Type", "application/xml"}},
                   Body::FromText(xml));
  s3::RequireSuccess(resp, "CompleteMultipartUpload");
  return s3::XmlText(resp.body, "ETag");
}

void ObsClient::AbortMultipartUpload(const MultipartUpload& up) const {
  auto resp = Send("DELETE", up.bucket, up.key, {{"uploadId", up.upload_id}}, {}, Body::None());
  s3::RequireSuccess(resp, "AbortMultipartUpload");
}

// `expires` counts from now: at clock 1000 with 60 the link carries Expires=1060. No headers are
// signed, so the Content-MD5 and Content-Type lines are blank and a request through the link must
// not send either header.
std::string ObsClient::SignUrl(const std::string& method, const std::string& bucket, const std::string& key,
                               long expires, const QueryList& params) const {
  const std::string exp = std::to_string(static_cast<long long>(clock_()) + expires);
  std::string sig = s3::Base64(s3::HmacSha1Raw(cfg_.secret_key, StringToSign(method, bucket, key, {}, exp, params)));
  // The three login parameters are added after signing and are not part of the signed text.
  QueryList q = params;
  q.emplace_back("AWSAccessKeyId", cfg_.access_key);
  q.emplace_back("Expires", exp);
  q.emplace_back("Signature", sig);
  return ObjectUrl(bucket, key) + "?" + s3::EncodeQueryItems(q);
}

}  // namespace dravo::drive::obs
