/*
 * Talks to an S3-compatible object store: it builds the URL, headers and XML of each operation,
 * signs them and reads the answer. Operations that contact the store pass through Target, Send and
 * RequireSuccess in that order, and only then is the answer used. The presigning methods stop
 * after the signature and return a URL for someone else to call. A multipart upload starts with
 * CreateMultipartUpload, whose result is handed to the part uploads and finally to either the
 * completing or the aborting call.
 */
#include "drive/s3/client.h"

#include <stdexcept>

#include "drive/s3/digest.h"

namespace dravo::drive::s3 {
namespace {

std::time_t Now() { return std::time(nullptr); }

// Serves both the signer and the default host name, so the signed region and the addressed region
// agree.
std::string RegionOrDefault(const std::string& r) { return r.empty() ? "us-east-1" : r; }

}  // namespace

std::string CompleteMultipartXml(const std::vector<CompletedPart>& parts) {
  std::string xml = "<CompleteMultipartUpload>";
  // Parts are written in the order given. S3 requires ascending part numbers, so the caller has to
  // supply them sorted.
  for (const auto& p : parts)
    xml += "<Part><PartNumber>" + std::to_string(p.part_number) + "</PartNumber><ETag>" + XmlEscape(p.etag) +
           "</ETag></Part>";
  xml += "</CompleteMultipartUpload>";
  return xml;
}

// Both ends are inclusive: first 0 and last 99 give "bytes=0-99", the first 100 bytes. A negative
// last leaves the end open, so first 100 gives "bytes=100-".
std::string ByteRange::Header() const {
  return "bytes=" + std::to_string(first) + "-" + (last >= 0 ? std::to_string(last) : std::string());
}

S3Client::S3Client(S3Config cfg)
    : cfg_(std::move(cfg)),
      signer_(Credentials{cfg_.access_key, cfg_.secret_key}, RegionOrDefault(cfg_.region)),
      clock_(&Now) {
  std::string endpoint = cfg_.endpoint;
  // With neither endpoint nor region configured this gives "s3.us-east-1.amazonaws.com".
  if (endpoint.empty()) endpoint = "s3." + RegionOrDefault(cfg_.region) + ".amazonaws.com";
  origin_ = EndpointOrigin(endpoint, cfg_.disable_ssl ? "http" : "https");
  UrlParts check;
  // Only an empty path or a single character such as "/" is accepted, since Target discards the
  // origin's path and a longer prefix would be lost silently.
  if (!SplitUrl(origin_, check) || check.host.empty() || check.path.size() > 1)
    throw std::invalid_argument("bad S3 endpoint");
}

// Places the bucket either in the path or in the host name. For bucket "b" and key "c.txt" on host
// "s3.test", path style gives "s3.test" with "/b/c.txt", the other style "b.s3.test" with
// "/c.txt". An empty key addresses the bucket itself. The query is taken as it is, so callers
// encode its values first.
UrlParts S3Client::Target(const std::string& bucket, const std::string& key, const std::string& query) const {
  UrlParts u;
  SplitUrl(origin_, u);
  u.path.clear();
  const std::string encoded_key = key.empty() ? std::string() : "/" + UriEncode(key, true);
  // An IP address cannot take a bucket name as a subdomain, so it uses path style whatever the
  // setting.
  if (cfg_.force_path_style || IsIpHost(u.host)) {
    u.path = "/" + UriEncode(bucket, false) + encoded_key;
  } else {
    u.host = bucket + "." + u.host;
    u.path = encoded_key.empty() ? "/" : encoded_key;
  }
  u.query = query;
  return u;
}

StoreResponse S3Client::Send(const std::string& method, const UrlParts& url, HeaderList headers, const Body& body,
                             const std::string& payload_hash, const std::string& response_file) const {
  // Signing comes before the headers are moved into the request and uses the same url that is
  // sent; a change to the method, URL or signed headers after this point would invalidate the
  // signature. payload_hash has to match the body, or be the unsigned marker.
  signer_.Sign(method, url, headers, payload_hash, clock_());
  StoreRequest req;
  req.method = method;
  req.url = url.String();
  req.headers = std::move(headers);
  req.body = body;
  req.response_file = response_file;
  req.timeout_seconds = cfg_.timeout_seconds;
  return Perform(req);
}

std::string S3Client::PutObject(const std::string& bucket, const std::string& key, const Body& body,
                                const HeaderList& extra) const {
  // Streamed bodies are not read twice for a digest: the payload is declared unsigned.
  std::string hash = body.kind == Body::Kind::Text ? Sha256Hex(body.text)
                     : body.kind == Body::Kind::None ? Sha256Hex("")
                                                     : kUnsignedPayload;
  auto resp = Send("PUT", Target(bucket, key, ""), extra, body, hash);
  RequireSuccess(resp, "PutObject");
  return resp.headers.count("ETag") ? resp.headers["ETag"] : std::string();
}

GetResult S3Client::GetObject(const std::string& bucket, const std::string& key, const std::string& dest_file,
                              std::optional<ByteRange> range) const {
  HeaderList headers;
  if (range) headers.emplace_back("Range", range->Header());
  // A GET has no body, so the digest signed is that of the empty string.
  auto resp = Send("GET", Target(bucket, key, ""), headers, Body::None(), Sha256Hex(""), dest_file);
  RequireSuccess(resp, "GetObject");
  GetResult r;
  // Kept for the caller because a store may ignore a Range header: 206 means the part was sent,
  // 200 the whole object. For a part, Content-Length counts only that part.
  r.status = resp.status;
  if (resp.headers.count("Content-Length")) r.content_length = std::stoll(resp.headers["Content-Length"]);
  r.etag = resp.headers.count("ETag") ? resp.headers["ETag"] : "";
  r.content_type = resp.headers.count("Content-Type") ? resp.headers["Content-Type"] : "";
  return r;
}

void S3Client::CopyObject(const std::string& bucket, const std::string& from, const std::string& to) const {
  // The store copies the object by itself; source and target share one bucket, and no content
  // passes through this process.
  HeaderList headers{{"x-amz-copy-source", UriEncode(bucket + "/" + from, false)}};
  auto resp = Send("PUT", Target(bucket, to, ""), headers, Body::None(), Sha256Hex(""));
  RequireSuccess(resp, "CopyObject");
  // A copy may fail after the store has answered 200: the error then travels in the body.
  if (resp.body.find("<Error>") != std::string::npos)
    throw StoreError(resp.status, XmlText(resp.body, "Code"), "CopyObject: " + XmlText(resp.body, "Message"));
}

std::vector<DeleteFailure> S3Client::DeleteObjects(const std::string& bucket, const std::vector<std::string>& keys,
                                                   bool quiet) const {
  // No keys means no request at all. A longer list than S3's limit of 1000 is refused rather than
  // split, so the caller does the batching.
  if (keys.empty()) return {};
  if (keys.size() > 1000) throw std::invalid_argument("DeleteObjects takes at most 1000 keys");
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Delete>";
  // In quiet mode the store lists only the keys it failed to delete, which is all that is read
  // from the answer below.
  if (quiet) xml += "<Quiet>true</Quiet>";
  for (const auto& k : keys) xml += "<Object><Key>" + XmlEscape(k) + "</Key></Object>";
  xml += "</Delete>";
  // The MD5 and the SHA-256 below are both taken over the exact XML text that is sent, so xml must
  // not change after this line.
  HeaderList headers{{"Content-MD5", Base64(Md5Raw(xml))}, {"Content-Type", "application/xml"}};
  auto resp = Send("POST", Target(bucket, "", "delete="), headers, Body::FromText(xml), Sha256Hex(xml));
  RequireSuccess(resp, "DeleteObjects");
  std::vector<DeleteFailure> failures;
  // A successful status does not mean that each key was deleted: individual failures come back in
  // the body and are returned, not thrown.
  for (const auto& block : XmlBlocks(resp.body, "Error"))
    failures.push_back({XmlText(block, "Key"), XmlText(block, "Code"), XmlText(block, "Message")});
  return failures;
}

std::vector<ListedObject> ListedObjects(const std::string& xml) {
  std::vector<ListedObject> out;
  for (const auto& block : XmlBlocks(xml, "Contents")) {
    ListedObject o;
    o.key = XmlText(block, "Key");
    const std::string size = XmlText(block, "Size");
    // A missing size counts as 0. Text that is no number, or too large for the type, makes stoll
    // throw, and that is turned into a StoreError so callers see one kind of failure for a bad
    // answer.
    try {
      o.size = size.empty() ? 0 : std::stoll(size);
    } catch (const std::exception&) {
      throw StoreError(200, "", "ListObjects: bad size " + size);
    }
    out.push_back(std::move(o));
  }
  return out;
}

// Fetches one page. An empty token asks for the first; to walk the whole listing, pass the
// previous page's next as token for as long as truncated is set.
ListPage S3Client::ListObjectsV2(const std::string& bucket, const std::string& prefix, const std::string& token) const {
  std::string q = "list-type=2&prefix=" + UriEncode(prefix, false);
  if (!token.empty()) q += "&continuation-token=" + UriEncode(token, false);
  auto resp = Send("GET", Target(bucket, "", q), {}, Body::None(), Sha256Hex(""));
  RequireSuccess(resp, "ListObjectsV2");
  ListPage page;
  page.objects = ListedObjects(resp.body);
  page.truncated = XmlText(resp.body, "IsTruncated") == "true";
  page.next = XmlText(resp.body, "NextContinuationToken");
  // Without this check a caller would pass the empty token back, get the first page again and loop
  // without end.
  if (page.truncated && page.next.empty()) throw StoreError(resp.status, "", "ListObjectsV2: truncated without a token");
  return page;
}

MultipartUpload S3Client::CreateMultipartUpload(const std::string& bucket, const std::string& key) const {
  auto resp = Send("POST", Target(bucket, key, "uploads="), {}, Body::FromText(""), Sha256Hex(""));
  RequireSuccess(resp, "CreateMultipartUpload");
  MultipartUpload up{bucket, key, XmlText(resp.body, "UploadId")};
  // The parts, the completion and the abort all name the upload by this id, so an answer without
  // one is an error at once.
  if (up.upload_id.empty()) throw StoreError(resp.status, "", "CreateMultipartUpload: no upload id in the answer");
  return up;
}

// Uses the same query as UploadPart, such as "partNumber=3&uploadId=abc", so whoever holds the URL
// can send that part without credentials of their own. Nothing is sent here.
std::string S3Client::PresignUploadPart(const MultipartUpload& up, int part_number, long expires) const {
  std::string q = "partNumber=" + std::to_string(part_number) + "&uploadId=" + UriEncode(up.upload_id, false);
  return signer_.Presign("PUT", Target(up.bucket, up.key, q), expires, clock_());
}

std::string S3Client::UploadPart(const MultipartUpload& up, int part_number, const Body& body) const {
  std::string q = "partNumber=" + std::to_string(part_number) + "&uploadId=" + UriEncode(up.upload_id, false);
  // Only text is hashed; other kinds of body are declared unsigned, which spares reading a stream
  // twice.
  std::string hash = body.kind == Body::Kind::Text ? Sha256Hex(body.text) : kUnsignedPayload;
  auto resp = Send("PUT", Target(up.bucket, up.key, q), {}, body, hash);
  RequireSuccess(resp, "UploadPart");
  // The caller has to keep this ETag with its part number, since CompleteMultipartUpload lists
  // both for each part.
  return resp.headers.count("ETag") ? resp.headers["ETag"] : std::string();
}

std::string S3Client::CompleteMultipartUpload(const MultipartUpload& up,
                                              const std::vector<CompletedPart>& parts) const {
  const std::string xml = CompleteMultipartXml(parts);
  std::string q = "uploadId=" + UriEncode(up.upload_id, false);
  auto resp = Send("POST", Target(up.bucket, up.key, q), {{"Content-Type", "application/xml"}},
                   Body::FromText(xml), Sha256Hex(xml));
  RequireSuccess(resp, "CompleteMultipartUpload");
  // The store may answer 200 with an error document once the work is done.
  if (resp.body.find("<Error>") != std::string::npos) {
    std::string code = XmlText(resp.body, "Code");
    throw StoreError(resp.status, code, "CompleteMultipartUpload: " + code);
  }
  // The ETag of the assembled object comes from the answer's XML, not from a header as with a
  // single part.
  return XmlText(resp.body, "ETag");
}

// Ends an upload that will not be completed, so that the store can drop the parts it already
// holds.
void S3Client::AbortMultipartUpload(const MultipartUpload& up) const {
  std::string q = "uploadId=" + UriEncode(up.upload_id, false);
  auto resp = Send("DELETE", Target(up.bucket, up.key, q), {}, Body::None(), Sha256Hex(""));
  RequireSuccess(resp, "AbortMultipartUpload");
}

std::string S3Client::PresignGetObject(const std::string& bucket, const std::string& key, long expires,
                                       const QueryList& query) const {
  std::string q;
  for (const auto& [k, v] : query) {
    // Pairs {"a","1"} and {"b","2"} become "a=1&b=2". They are covered by the signature, so the
    // URL stops working if they are edited afterwards.
    if (!q.empty()) q.push_back('&');
    q += UriEncode(k, false) + "=" + UriEncode(v, false);
  }
  return signer_.Presign("GET", Target(bucket, key, q), expires, clock_());
}

// Carries no signature, so it only opens objects that the store lets anyone read.
std::string S3Client::ObjectUrl(const std::string& bucket, const std::string& key) const {
  return Target(bucket, key, "").String();
}

}  // namespace dravo::drive::s3
