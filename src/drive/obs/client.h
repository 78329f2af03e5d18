#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "drive/oss/client.h"

// A small Huawei OBS client speaking the AWS-compatible signature version 2 ("AWS id:HMAC-SHA1",
// x-amz-* headers, "AWSAccessKeyId" links). Calls throw s3::StoreError.
namespace dravo::drive::obs {

using s3::Body;
using s3::ByteRange;
using s3::CompletedPart;
using s3::DeleteFailure;
using s3::GetResult;
using s3::HeaderList;
using s3::MultipartUpload;
using s3::QueryList;

struct ObsConfig {
  // host[:port], or with a scheme; a bare host is reached over HTTPS. IP endpoints path-style.
  std::string endpoint;
  std::string access_key;
  std::string secret_key;
  long timeout_seconds = 0;
};

class ObsClient {
 public:
  explicit ObsClient(ObsConfig cfg);

  std::string PutObject(const std::string& bucket, const std::string& key, const Body& body,
                        const HeaderList& extra = {}) const;
  GetResult GetObject(const std::string& bucket, const std::string& key, const std::string& dest_file,
                      std::optional<ByteRange> range = std::nullopt) const;
  std::vector<DeleteFailure> DeleteObjects(const std::string& bucket, const std::vector<std::string>& keys,
                                           bool quiet = true) const;
  // A copy inside the bucket on the store's side.
  void CopyObject(const std::string& bucket, const std::string& from, const std::string& to) const;

  // One page of the keys under `prefix` (ListObjects with URL-encoded keys, decoded here; no
  // delimiter); `marker` the previous page's next marker, empty for the first.
  s3::ListPage ListObjects(const std::string& bucket, const std::string& prefix, const std::string& marker) const;

  MultipartUpload InitiateMultipartUpload(const std::string& bucket, const std::string& key) const;
  std::string UploadPart(const MultipartUpload& up, int part_number, const Body& body) const;
  std::string CompleteMultipartUpload(const MultipartUpload& up, const std::vector<CompletedPart>& parts) const;
  void AbortMultipartUpload(const MultipartUpload& up) const;

  // A signed address valid `expires` seconds. Parameters of the sub-resource list (uploadId,
  // partNumber, response-*, x-image-process, ...) are signed; others travel unsigned.
  std::string SignUrl(const std::string& method, const std::string& bucket, const std::string& key, long expires,
                      const QueryList& params = {}) const;

  std::string ObjectUrl(const std::string& bucket, const std::string& key) const;

  std::string StringToSign(const std::string& method, const std::string& bucket, const std::string& key,
                           const HeaderList& headers, const std::string& date_or_expires,
                           const QueryList& params) const;

  void SetClock(std::time_t (*clock)()) { clock_ = clock; }

 private:
  s3::StoreResponse Send(const std::string& method, const std::string& bucket, const std::string& key,
                         const QueryList& query, HeaderList headers, const Body& body,
                         const std::string& response_file = {}) const;

  ObsConfig cfg_;
  std::string origin_;
  bool path_style_ = false;
  std::time_t (*clock_)() = nullptr;
};

}  // namespace dravo::drive::obs
