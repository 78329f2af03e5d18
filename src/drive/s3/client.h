#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "drive/s3/sigv4.h"
#include "drive/s3/transport.h"

// A small client of the S3 API: object put and get, batch delete, multipart uploads and presigned
// links. Used for the kinds "s3", "cos" and "qiniu". Calls throw StoreError.
namespace dravo::drive::s3 {

struct S3Config {
  std::string endpoint;  // host[:port] or an address with scheme; empty: AWS for `region`
  std::string region;    // empty counts as "us-east-1"
  std::string access_key;
  std::string secret_key;
  bool force_path_style = false;  // policy forcepathstyle == 1
  bool disable_ssl = false;       // policy disablessl == 1
  long timeout_seconds = 0;       // per request, 0 for none
};

// A byte range of a GET, both ends included; last < 0 reads to the end.
struct ByteRange {
  int64_t first = 0;
  int64_t last = -1;
  std::string Header() const;  // "bytes=first-last" or "bytes=first-"
};

// An initiated multipart upload: what the upload state keeps until completion.
struct MultipartUpload {
  std::string bucket;
  std::string key;
  std::string upload_id;
};

struct CompletedPart {
  int part_number = 0;
  std::string etag;  // as the store answered the part's PUT, quotes included
};

// The body of a multipart completion, the same for the S3 API, OSS and OBS: one
// <Part><PartNumber>n</PartNumber><ETag>etag</ETag></Part> per part, in the order given.
std::string CompleteMultipartXml(const std::vector<CompletedPart>& parts);

// A key the store could not delete in a batch.
struct DeleteFailure {
  std::string key;
  std::string code;
  std::string message;
};

struct GetResult {
  long status = 0;  // 200, or 206 for a range
  int64_t content_length = -1;
  std::string etag;
  std::string content_type;
};

// One object of a bucket listing.
struct ListedObject {
  std::string key;
  int64_t size = 0;
};
// One page of a listing and where the next begins (a continuation token or a marker).
struct ListPage {
  std::vector<ListedObject> objects;
  bool truncated = false;
  std::string next;
};
// The objects of a ListBucketResult answer (<Contents><Key>, <Size>), keys as sent.
std::vector<ListedObject> ListedObjects(const std::string& xml);

class S3Client {
 public:
  explicit S3Client(S3Config cfg);

  // Stores `body` as the object. Extra headers (e.g. "Content-Type", "Expires") are sent and
  // signed. Returns the ETag.
  std::string PutObject(const std::string& bucket, const std::string& key, const Body& body,
                        const HeaderList& extra = {}) const;

  // Writes the object (or the range) into `dest_file`.
  GetResult GetObject(const std::string& bucket, const std::string& key, const std::string& dest_file,
                      std::optional<ByteRange> range = std::nullopt) const;

  // Deletes up to 1000 keys in one request; quiet mode answers only the failures.
  std::vector<DeleteFailure> DeleteObjects(const std::string& bucket, const std::vector<std::string>& keys,
                                           bool quiet = true) const;
  // Copies `from` to `to` inside the bucket on the store's side (the copy source is the bucket,
  // "/" and the key, escaped). A copy the store answers with an error body fails too.
  void CopyObject(const std::string& bucket, const std::string& from, const std::string& to) const;

  // One page (the store's default length) of the keys under `prefix`, every depth (no delimiter):
  // ListObjectsV2, `token` the previous page's continuation token (empty for the first).
  ListPage ListObjectsV2(const std::string& bucket, const std::string& prefix, const std::string& token) const;

  MultipartUpload CreateMultipartUpload(const std::string& bucket, const std::string& key) const;
  // The address a browser PUTs part `part_number` (from 1) to, valid `expires` seconds.
  std::string PresignUploadPart(const MultipartUpload& up, int part_number, long expires) const;
  // Sends one part from the server; returns its ETag.
  std::string UploadPart(const MultipartUpload& up, int part_number, const Body& body) const;
  // Parts in the order given (the store wants ascending numbers). Returns the object's ETag.
  std::string CompleteMultipartUpload(const MultipartUpload& up, const std::vector<CompletedPart>& parts) const;
  void AbortMultipartUpload(const MultipartUpload& up) const;

  // A presigned GET; `query` adds response overrides such as "response-content-disposition".
  std::string PresignGetObject(const std::string& bucket, const std::string& key, long expires,
                               const QueryList& query = {}) const;

  // The unsigned address of the object: scheme, then endpoint/bucket or bucket.endpoint, then key.
  std::string ObjectUrl(const std::string& bucket, const std::string& key) const;

  // The clock used for signing; tests pin it.
  void SetClock(std::time_t (*clock)()) { clock_ = clock; }

 private:
  UrlParts Target(const std::string& bucket, const std::string& key, const std::string& query) const;
  StoreResponse Send(const std::string& method, const UrlParts& url, HeaderList headers, const Body& body,
                     const std::string& payload_hash, const std::string& response_file = {}) const;

  S3Config cfg_;
  SigV4Signer signer_;
  std::string origin_;  // scheme://host of the endpoint
  std::time_t (*clock_)() = nullptr;
};

}  // namespace dravo::drive::s3
