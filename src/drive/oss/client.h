#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "drive/s3/client.h"

// A small Aliyun OSS client (signature version 1: "OSS id:HMAC-SHA1"). Calls throw
// s3::StoreError; construction throws std::invalid_argument for a bad bucket name or endpoint.
namespace dravo::drive::oss {

using s3::Body;
using s3::ByteRange;
using s3::CompletedPart;
using s3::DeleteFailure;
using s3::GetResult;
using s3::HeaderList;
using s3::MultipartUpload;
using s3::QueryList;

struct OssConfig {
  // host[:port], or with "http://"/"https://"; a bare host is reached over HTTPS. An IP endpoint
  // is addressed path-style (/bucket/key), any other as bucket.endpoint.
  std::string endpoint;
  std::string access_key;
  std::string secret_key;
  std::string bucket;
  long connect_timeout_seconds = 10;
  long timeout_seconds = 0;  // overall; stalled transfers end after 120 s without data
};

class OssClient {
 public:
  explicit OssClient(OssConfig cfg);

  // The OSS bucket-name rule: 3 to 63 of a-z, 0-9 and "-", not beginning or ending with "-".
  static bool ValidBucketName(const std::string& name);

  std::string PutObject(const std::string& key, const Body& body, const HeaderList& extra = {}) const;
  GetResult GetObject(const std::string& key, const std::string& dest_file,
                      std::optional<ByteRange> range = std::nullopt) const;
  // Up to 1000 keys per request.
  std::vector<DeleteFailure> DeleteObjects(const std::vector<std::string>& keys, bool quiet = true) const;
  // A copy inside the bucket on the store's side.
  void CopyObject(const std::string& from, const std::string& to) const;

  // One page of the keys under `prefix` (ListObjectsV2, no delimiter); `token` the previous page's
  // continuation token, empty for the first.
  s3::ListPage ListObjectsV2(const std::string& prefix, const std::string& token) const;

  MultipartUpload InitiateMultipartUpload(const std::string& key) const;
  std::string UploadPart(const MultipartUpload& up, int part_number, const Body& body) const;
  std::string CompleteMultipartUpload(const MultipartUpload& up, const std::vector<CompletedPart>& parts) const;
  void AbortMultipartUpload(const MultipartUpload& up) const;

  // A signed address valid `expires` seconds; `params` are signed sub-resources such as
  // "partNumber"/"uploadId" (a browser part PUT), "response-content-disposition",
  // "x-oss-process" or "x-oss-traffic-limit".
  std::string SignUrl(const std::string& method, const std::string& key, long expires,
                      const QueryList& params = {}) const;

  // The unsigned address of the object.
  std::string ObjectUrl(const std::string& key) const;

  // The string to sign: method, Content-MD5, Content-Type, date or expiry, x-oss-* headers, and
  // "/bucket/key" with the sub-resources sorted.
  std::string StringToSign(const std::string& method, const std::string& key, const HeaderList& headers,
                           const std::string& date_or_expires, const QueryList& subresources) const;

  void SetClock(std::time_t (*clock)()) { clock_ = clock; }
  const OssConfig& config() const { return cfg_; }

 private:
  // `query` is signed as sub-resources; `plain` travels after it unsigned (list-type, prefix).
  s3::StoreResponse Send(const std::string& method, const std::string& key, const QueryList& query,
                         HeaderList headers, const Body& body, const std::string& response_file = {},
                         const QueryList& plain = {}) const;

  OssConfig cfg_;
  std::string origin_;
  bool path_style_ = false;
  std::time_t (*clock_)() = nullptr;
};

// "Mon, 02 Jan 2026 03:04:56 GMT"
std::string HttpDate(std::time_t t);

// The canonical "x-...:value\n" block of the headers starting with `prefix` (lower-cased, sorted).
std::string CanonicalPrefixedHeaders(const HeaderList& headers, const std::string& prefix);

// A header's value by case-insensitive name; empty when absent.
std::string HeaderValue(const HeaderList& headers, const std::string& name);

}  // namespace dravo::drive::oss
