#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "drive/s3/client.h"
#include "files/stores/drivecommon/drivecommon.h"

// Uploads that go from the browser straight to an object store: the part plan, the dated object
// key, and one multipart interface over every store kind.
namespace dravo::files::upload {

using drive::s3::CompletedPart;
using drive::s3::MultipartUpload;

// Parts of 5 MiB; at most 10000 of them (the stores' own limit), each presigned for an hour.
inline constexpr std::int64_t kPartSize = 5242880;
inline constexpr std::int64_t kMaxParts = 10000;
inline constexpr long kPartUrlSeconds = 3600;

// The number of parts of a file of the declared size: the size divided by kPartSize, rounded up
// (0 for an empty file). UploadError "参数错误" for a size that is not a whole non-negative decimal
// number or that needs more than kMaxParts parts.
std::int64_t PartCount(const std::string& filesize);

// The key of new content on an object store or Upyun: policy path, "/", year, "/", month, "/",
// day (local time, no leading zeros), "/", ten random letters or digits, "_", the name. With
// `upyun_form` the name is percent-encoded as one URL path segment and every "+" of the result
// becomes "%20" (the form the browser puts in its upload address).
// A name as Upyun save paths carry it: escaped as a path segment, "+" written "%20" too.
std::string UpyunName(const std::string& name);

std::string DatedObjectKey(const std::string& policy_path, const std::string& name, bool upyun_form,
                           std::time_t now);

// The failure texts of one store kind.
struct StoreTexts {
  const char* init;  // the multipart upload could not be started
};

// The multipart calls of one object store, made from a drive. The upload's bucket is the drive's
// own (for the S3 API the one recorded at the start).
class MultipartStore {
 public:
  virtual ~MultipartStore() = default;

  // The kind word the upload start answers as "drivetype": "oss", "obs" or "s3".
  virtual std::string DriveType() const = 0;
  virtual const StoreTexts& Texts() const = 0;

  // Begins a multipart upload of `key`; the answer's key is `key` whatever the store echoed.
  virtual MultipartUpload Start(const std::string& key) = 0;
  // The address a browser PUTs part `part_number` (from 1) to, valid `expires` seconds.
  virtual std::string PresignPart(const MultipartUpload& up, int part_number, long expires) = 0;
  // Sends part `part_number` (from 1) from the server; returns its ETag.
  virtual std::string UploadPart(const MultipartUpload& up, int part_number, const drive::s3::Body& body) = 0;
  // Joins the parts (in the order given) into the object.
  virtual void Complete(const MultipartUpload& up, const std::vector<CompletedPart>& parts) = 0;
  virtual void Abort(const MultipartUpload& up) = 0;
  // The size of the stored object `key` as the store lists it; nullopt when it holds none.
  virtual std::optional<std::int64_t> StoredSize(const std::string& key) = 0;
};

// The store of a drive of kind "oss", "obs", "s3", "cos" or "qiniu" ("cos" and "qiniu" through
// their S3 API). nullptr for any other kind. UploadError with the kind's text when the client
// cannot be built: "链接oss失败", "获取bucket失败" (a bucket name OSS refuses), "链接obs失败",
// "aws初始错误".
std::unique_ptr<MultipartStore> OpenMultipartStore(const files::stores::drivecommon::DriveInfo& drive);

// A started upload: the store's multipart upload and one presigned address per part.
struct StartedMultipart {
  MultipartUpload upload;
  std::vector<std::string> part_urls;  // part n at index n - 1
};

// The size of the stored object `key` on the drive's store as the store tells it: the listing of
// the multipart kinds (MultipartStore::StoredSize), Upyun's HEAD; nullopt when it holds none.
// UploadError as OpenMultipartStore, or "策略错误" for a kind without objects; the store's
// failures as its client throws them.
std::optional<std::int64_t> StoredSize(const files::stores::drivecommon::DriveInfo& drive, const std::string& key);

// Begins the multipart upload of `key` and presigns `parts` parts. UploadError: the kind's
// initiation text when the store refuses, "生成链接错误" when a part cannot be presigned (the
// started upload is then aborted).
StartedMultipart StartMultipart(MultipartStore& store, const std::string& key, std::int64_t parts);

// Completes a recorded upload. UploadError "保存数据失败" when the store refuses (an unknown
// upload id, a wrong ETag, a missing part).
void CompleteMultipart(MultipartStore& store, const MultipartUpload& up, const std::vector<CompletedPart>& parts);

// Stores `content` (empty by default) as the object `key` on the drive's store ("oss", "obs",
// "s3", "cos", "qiniu", "upyun"). UploadError: the kind's client text ("链接oss失败",
// "获取bucket失败", "链接obs失败", "aws初始错误"), "保存文件失败" when the store refuses, "策略错误"
// for any other kind.
void StoreEmptyObject(const files::stores::drivecommon::DriveInfo& drive, const std::string& key,
                      const std::string& content = "");
// The same with a body of any kind (a file streamed from disk, a reader); `refused` is the text
// when the store refuses.
void StoreObject(const files::stores::drivecommon::DriveInfo& drive, const std::string& key, const drive::s3::Body& body,
                 const char* refused = "保存文件失败");

// The form of a direct browser upload to Upyun ("upyunconf"): the browser PUTs the file to
// "//" + baseurl + "/" + bucket + "/" + savepath with the headers "Authorization" = sign and
// "X-Date" = date. `savepath` is the dated key in its Upyun form.
struct UpyunForm {
  std::string sign;
  std::string baseurl;
  std::string bucket;
  std::string savepath;
  std::string date;
};
UpyunForm MakeUpyunForm(const files::stores::drivecommon::DriveInfo& drive, const std::string& savepath, std::time_t now);

}  // namespace dravo::files::upload
