/*
 * Runs storage operations against Upyun's REST API. The requests all pass through Send, which
 * builds the URI, dates and signs the request, and turns a status outside 200..299 into
 * s3::StoreError. The constructor fixes the configuration and origin; the operations add their own
 * headers and body and read the answer. A staged upload carries the id from its first answer
 * through the later requests. MakeUploadForm stands apart: it sends nothing and signs a PUT for a
 * browser to perform.
 */
#include "drive/upyun/client.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <stdexcept>

#include "drive/s3/escape.h"
#include "drive/upyun/upyun.h"
#include "utils/http_date.h"
#include "utils/url.h"
#include "utils/utils.h"

#include <nlohmann/json.hpp>

namespace dravo::drive::upyun {
namespace {

std::time_t Now() { return std::time(nullptr); }

std::string Date(std::time_t t) {
  return utils::HttpDate(t);
}

std::string StripSlash(const std::string& p) { return !p.empty() && p[0] == '/' ? p.substr(1) : p; }

}  // namespace

// The body reads cfg_, since cfg has already been moved from. An endpoint with a path beyond "/"
// is refused: Send requests origin_ plus the URI but signs the URI alone, so a prefix would not be
// covered by the signature.
UpyunClient::UpyunClient(UpyunConfig cfg) : cfg_(std::move(cfg)), clock_(&Now) {
  origin_ = s3::EndpointOrigin(cfg_.endpoint.empty() ? "v0.api.upyun.com" : cfg_.endpoint, "https");
  s3::UrlParts u;
  if (!s3::SplitUrl(origin_, u) || u.path.size() > 1) throw std::invalid_argument("invalid Upyun endpoint");
  if (cfg_.service.empty()) throw std::invalid_argument("empty Upyun service");
}

// Keeping "/" unencoded preserves the folder separators. For service "svc", both "/a/b c.txt" and
// "a/b c.txt" become "/svc/a/b%20c.txt".
std::string UpyunClient::RequestUri(const std::string& path) const {
  return "/" + cfg_.service + "/" + utils::PercentEncode(StripSlash(path), ";,/?:@&=+$!*'()#");
}

s3::StoreResponse UpyunClient::Send(const std::string& method, const std::string& path, HeaderList headers,
                                    const Body& body, const std::string& response_file) const {
  // The signature covers exactly this uri and this date, so both are computed once and reused for
  // the request. Reading the clock again for the header could cross a second and break the match.
  const std::string uri = RequestUri(path);
  const std::string date = Date(clock_());
  headers.emplace_back("Date", date);
  headers.emplace_back("Authorization", drive::upyun::UpyunSign(cfg_.operator_name, utils::Md5s(cfg_.password),
                                                                    method, uri, date, "", ""));
  s3::StoreRequest req;
  req.method = method;
  req.url = origin_ + uri;
  req.headers = std::move(headers);
  req.body = body;
  req.response_file = response_file;
  req.timeout_seconds = cfg_.timeout_seconds;
  auto resp = s3::Perform(req);
  if (resp.status < 200 || resp.status >= 300) {
    // Upyun answers errors as JSON {"msg": ..., "code": ...}.
    std::string msg = resp.body.substr(0, 300);
    throw s3::StoreError(resp.status, "", "upyun " + method + ": HTTP " + std::to_string(resp.status) + " " + msg);
  }
  return resp;
}

FolderPage UpyunClient::ListFolder(const std::string& path, const std::string& iter, int limit) const {
  // The iterator Upyun hands out after the last page.
  static const std::string kEnd = "g2gCZAAEbmV4dGQAA2VvZg";
  HeaderList headers{{"Accept", "application/json"}, {"x-list-limit", std::to_string(limit)}};
  if (!iter.empty()) headers.emplace_back("x-list-iter", iter);
  auto resp = Send("GET", path, headers, Body::None());
  FolderPage page;
  // With exceptions turned off, bad JSON gives a discarded value, which the is_object() test
  // rejects. An object without "files" passes and counts as an empty page.
  nlohmann::json j = nlohmann::json::parse(resp.body, nullptr, false);
  if (!j.is_object() || (j.contains("files") && !j["files"].is_array()))
    throw s3::StoreError(resp.status, "", "upyun list: unreadable answer");
  for (const auto& f : j.value("files", nlohmann::json::array())) {
    if (!f.is_object() || !f.contains("name") || !f["name"].is_string()) continue;
    FolderEntry e;
    e.name = f["name"].get<std::string>();
    const std::string type = f.contains("type") && f["type"].is_string() ? f["type"].get<std::string>() : "";
    e.folder = type == "folder" || type == "F";
    if (f.contains("length") && f["length"].is_number_integer()) e.size = f["length"].get<int64_t>();
    page.entries.push_back(std::move(e));
  }
  const std::string next = j.contains("iter") && j["iter"].is_string() ? j["iter"].get<std::string>() : "";
  // Upyun's end marker becomes an empty next, which is how callers see the last page. A page with
  // no usable entries also ends the listing, whatever iterator came with it.
  if (!page.entries.empty() && next != kEnd) page.next = next;
  return page;
}

void UpyunClient::Put(const std::string& path, const Body& body, const HeaderList& extra) const {
  Send("PUT", path, extra, body);
}

// The requests run strictly one after another. A failing one throws, so "complete" is sent only
// after every part was accepted.
void UpyunClient::PutInStages(const std::string& path, int64_t size, int64_t part_size,
                              const std::function<Body(int64_t, int64_t)>& part) const {
  auto resp = Send("PUT", path,
                   {{"X-Upyun-Multi-Stage", "initiate"}, {"X-Upyun-Multi-Length", std::to_string(size)},
                    {"X-Upyun-Multi-Type", "application/octet-stream"}},
                   Body::None());
  auto it = resp.headers.find("x-upyun-multi-uuid");
  if (it == resp.headers.end() || it->second.empty())
    throw s3::StoreError(resp.status, "", "upyun initiate: no upload id");
  const std::string uuid = it->second;
  int64_t n = 0;
  // For 5 MiB in parts of 2 MiB, the offsets are 0, 2 and 4 MiB, the lengths 2, 2 and 1 MiB, and
  // the ids 0, 1 and 2. part_size must be above zero for the loop to advance. A size of 0 uploads
  // no part and goes straight to "complete".
  for (int64_t at = 0; at < size; at += part_size, ++n) {
    const int64_t len = std::min(part_size, size - at);
    Send("PUT", path,
         {{"X-Upyun-Multi-Stage", "upload"}, {"X-Upyun-Multi-Uuid", uuid}, {"X-Upyun-Part-Id", std::to_string(n)}},
         part(at, len));
  }
  Send("PUT", path, {{"X-Upyun-Multi-Stage", "complete"}, {"X-Upyun-Multi-Uuid", uuid}}, Body::None());
}

GetResult UpyunClient::Get(const std::string& path, const std::string& dest_file,
                           std::optional<ByteRange> range) const {
  HeaderList headers;
  if (range) headers.emplace_back("Range", range->Header());
  auto resp = Send("GET", path, headers, Body::None(), dest_file);
  GetResult r;
  r.status = resp.status;
  if (resp.headers.count("Content-Length")) r.content_length = std::stoll(resp.headers["Content-Length"]);
  if (resp.headers.count("Content-Type")) r.content_type = resp.headers["Content-Type"];
  return r;
}

void UpyunClient::Delete(const std::string& path, bool async) const {
  HeaderList headers;
  if (async) headers.emplace_back("x-upyun-async", "true");
  Send("DELETE", path, headers, Body::None());
}

std::optional<int64_t> UpyunClient::FileSize(const std::string& path) const {
  s3::StoreResponse resp;
  try {
    resp = Send("HEAD", path, {}, Body::None());
  } catch (const s3::StoreError& e) {
    if (e.status() == 404) return std::nullopt;
    throw;
  }
  const auto it = resp.headers.find("x-upyun-file-size");
  // size stays -1 unless a number is read, so an absent, empty or overflowing header ends in the
  // error below. "12x" is refused too, because parsing stops before the end of the text.
  int64_t size = -1;
  if (it != resp.headers.end()) {
    const char* end = it->second.data() + it->second.size();
    if (std::from_chars(it->second.data(), end, size).ptr != end) size = -1;
  }
  if (size < 0) throw s3::StoreError(resp.status, "", "upyun head: no file size");
  return size;
}

void UpyunClient::Copy(const std::string& from, const std::string& to) const {
  // The source header names the service as well as the path and is encoded like a request URI; the
  // request itself is addressed to the destination.
  HeaderList headers{{"X-Upyun-Copy-Source", RequestUri(from)}};
  Send("PUT", to, headers, Body::None());
}

// Unlike Send, this signs the save path as given: encoding it again would turn "%20" into "%2520"
// and the signature would no longer fit the browser's URI. The browser must send f.date unchanged,
// because the signature covers it.
UploadForm MakeUploadForm(const std::string& service, const std::string& operator_name, const std::string& password,
                          const std::string& endpoint, const std::string& encoded_savepath, std::time_t now) {
  UploadForm f;
  f.baseurl = endpoint;
  f.bucket = service;
  f.savepath = encoded_savepath;
  f.date = Date(now);
  f.sign = drive::upyun::UpyunSign(operator_name, utils::Md5s(password), "PUT",
                                       "/" + service + "/" + encoded_savepath, f.date, "", "");
  return f;
}

}  // namespace dravo::drive::upyun
