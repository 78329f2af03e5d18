#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "drive/s3/client.h"

// A small Upyun REST client: upload, download and delete with the "UPYUN operator:signature"
// authorisation, plus the form a browser needs to upload straight to Upyun. Calls throw
// s3::StoreError.
namespace dravo::drive::upyun {

using s3::Body;
using s3::ByteRange;
using s3::GetResult;
using s3::HeaderList;

struct UpyunConfig {
  std::string service;   // the service (bucket) name
  std::string operator_name;
  std::string password;  // the operator's password; requests are signed with its MD5
  // The REST host, "v0.api.upyun.com" when empty; a bare host is reached over HTTPS, an
  // address with "http://" or "https://" keeps its scheme.
  std::string endpoint;
  long timeout_seconds = 0;
};

// One entry directly inside a listed folder.
struct FolderEntry {
  std::string name;
  bool folder = false;
  int64_t size = 0;
};
// One page of a folder listing; `next` continues it, empty after the last page.
struct FolderPage {
  std::vector<FolderEntry> entries;
  std::string next;
};

class UpyunClient {
 public:
  explicit UpyunClient(UpyunConfig cfg);

  // `path` is the decoded storage path ("2026/5/9/abc_a b.txt", with or without a leading "/").
  void Put(const std::string& path, const Body& body, const HeaderList& extra = {}) const;
  // Stores `size` bytes at `path` in stages (initiate, one upload per part of `part_size` bytes,
  // complete), so that no request carries more than one part; `part(offset, length)` gives the
  // body of each part. `part_size` is a multiple of 1 MiB.
  void PutInStages(const std::string& path, int64_t size, int64_t part_size,
                   const std::function<Body(int64_t offset, int64_t length)>& part) const;
  GetResult Get(const std::string& path, const std::string& dest_file,
                std::optional<ByteRange> range = std::nullopt) const;
  // With `async` Upyun accepts the request and removes the file later ("x-upyun-async").
  void Delete(const std::string& path, bool async) const;
  // Copies the file at `from` to `to` on Upyun's side.
  void Copy(const std::string& from, const std::string& to) const;
  // The size of the file at `path` as Upyun keeps it (HEAD, "x-upyun-file-size"); nullopt when
  // there is none (404).
  std::optional<int64_t> FileSize(const std::string& path) const;

  // Up to `limit` entries directly inside the folder at `path`, from `iter` (empty for the first
  // page; a page's `next` for the following one).
  FolderPage ListFolder(const std::string& path, const std::string& iter, int limit) const;

  // The request URI of a path: "/" + service + "/" + the path encoded as a browser's encodeURI does.
  std::string RequestUri(const std::string& path) const;

  void SetClock(std::time_t (*clock)()) { clock_ = clock; }

 private:
  s3::StoreResponse Send(const std::string& method, const std::string& path, HeaderList headers, const Body& body,
                         const std::string& response_file = {}) const;

  UpyunConfig cfg_;
  std::string origin_;
  std::time_t (*clock_)() = nullptr;
};

// The "upyunconf" of a direct browser upload: the browser PUTs the file to
// "//" + baseurl + "/" + bucket + "/" + savepath with "Authorization: sign" and "X-Date: date".
struct UploadForm {
  std::string sign;
  std::string baseurl;
  std::string bucket;
  std::string savepath;  // as given: already percent-encoded
  std::string date;
};
UploadForm MakeUploadForm(const std::string& service, const std::string& operator_name, const std::string& password,
                          const std::string& endpoint, const std::string& encoded_savepath, std::time_t now);

}  // namespace dravo::drive::upyun
