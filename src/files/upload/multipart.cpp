/*
 * Moves upload content to object stores through one interface, with a class each for the S3, OSS
 * and OBS clients and OpenMultipartStore choosing by the drive's kind. StartMultipart begins an
 * upload and presigns its parts; the MultipartUpload it returns must be kept, since
 * CompleteMultipart needs it to join them. StoreObject writes a whole body in one call and also
 * reaches Upyun, which has no multipart class here. Refusals are logged with the client's reason
 * and rethrown as UploadError with a fixed text, while StoredSize lets the client's own errors
 * from the size query through.
 */
#include "files/upload/multipart.h"

#include <chrono>
#include <functional>
#include <stdexcept>

#include "drive/s3/escape.h"
#include "drive/upyun/client.h"
#include "files/stores/drivecommon/kind.h"
#include "files/stores/stores/stores.h"
#include "files/upload/common.h"
#include "log/logger.h"
#include "utils/utils.h"

namespace dravo::files::upload {
namespace {

using files::stores::drivecommon::DriveInfo;
using files::stores::drivecommon::StoreKind;
namespace stores = files::stores::stores;

// The factory's client of a drive, its refusal turned into the upload's text for the kind.
template <class Make>
auto Client(Make make, const char* refused, const char* bad_bucket = nullptr) {
  // A bucket name error gets its own text only where the caller passes `bad_bucket`; S3Of and
  // ObsOf pass none, so there it reads like any other client error. Exceptions of other types pass
  // through unchanged.
  try {
    return make();
  } catch (const stores::BucketNameError& e) {
    DLOG_ERROR(e.what());
    throw UploadError(bad_bucket ? bad_bucket : refused);
  } catch (const stores::ClientError& e) {
    DLOG_ERROR(e.what());
    throw UploadError(refused);
  }
}

std::unique_ptr<drive::s3::S3Client> S3Of(const DriveInfo& d) {
  return Client([&] { return stores::S3(d); }, "aws初始错误");
}
std::unique_ptr<drive::oss::OssClient> OssOf(const DriveInfo& d) {
  return Client([&] { return stores::Oss(d); }, "链接oss失败", "获取bucket失败");
}
std::unique_ptr<drive::obs::ObsClient> ObsOf(const DriveInfo& d) {
  return Client([&] { return stores::Obs(d); }, "链接obs失败");
}

// The size of `key` in the first page of a listing under it (the key itself sorts first).
std::optional<std::int64_t> SizeIn(const drive::s3::ListPage& page, const std::string& key) {
  // The comparison is exact because a listing by prefix also returns longer keys: asked for "a/b",
  // it may hold "a/b.txt" too, whose size must not be taken.
  for (const auto& o : page.objects)
    if (o.key == key) return o.size;
  return std::nullopt;
}

// Serves each kind for which SpeaksS3 holds. The bucket is passed only to start an upload and to
// list; part, complete and abort calls rely on what the recorded upload carries.
class S3Store final : public MultipartStore {
 public:
  explicit S3Store(const DriveInfo& d) : bucket_(d.bucket), client_(S3Of(d)) {}

  std::string DriveType() const override { return "s3"; }
  const StoreTexts& Texts() const override {
    // One static instance per class, so the returned reference stays valid after the store object
    // is gone.
    static const StoreTexts t{"创建任务失败"};
    return t;
  }
  MultipartUpload Start(const std::string& key) override {
    MultipartUpload up = client_->CreateMultipartUpload(bucket_, key);
    up.key = key;
    return up;
  }
  std::string PresignPart(const MultipartUpload& up, int n, long expires) override {
    return client_->PresignUploadPart(up, n, expires);
  }
  std::string UploadPart(const MultipartUpload& up, int n, const drive::s3::Body& body) override {
    return client_->UploadPart(up, n, body);
  }
  void Complete(const MultipartUpload& up, const std::vector<CompletedPart>& parts) override {
    client_->CompleteMultipartUpload(up, parts);
  }
  void Abort(const MultipartUpload& up) override { client_->AbortMultipartUpload(up); }
  std::optional<std::int64_t> StoredSize(const std::string& key) override {
    return SizeIn(client_->ListObjectsV2(bucket_, key, ""), key);
  }

 private:
  std::string bucket_;
  std::unique_ptr<drive::s3::S3Client> client_;
};

// Keeps no bucket, unlike the other two classes: this client's calls take just the key or the
// recorded upload.
class OssStore final : public MultipartStore {
 public:
  explicit OssStore(const DriveInfo& d) : client_(OssOf(d)) {}

  std::string DriveType() const override { return "oss"; }
  const StoreTexts& Texts() const override {
    static const StoreTexts t{"生成上传错误"};
    return t;
  }
  MultipartUpload Start(const std::string& key) override { return client_->InitiateMultipartUpload(key); }
  std::string PresignPart(const MultipartUpload& up, int n, long expires) override {
    // The part number and upload id go into the address itself, so each address fits one part of
    // one upload: part 3 carries partNumber=3.
    return client_->SignUrl("PUT", up.key, expires, {{"partNumber", std::to_string(n)}, {"uploadId", up.upload_id}});
  }
  std::string UploadPart(const MultipartUpload& up, int n, const drive::s3::Body& body) override {
    return client_->UploadPart(up, n, body);
  }
  void Complete(const MultipartUpload& up, const std::vector<CompletedPart>& parts) override {
    client_->CompleteMultipartUpload(up, parts);
  }
  void Abort(const MultipartUpload& up) override { client_->AbortMultipartUpload(up); }
  std::optional<std::int64_t> StoredSize(const std::string& key) override {
    return SizeIn(client_->ListObjectsV2(key, ""), key);
  }

 private:
  std::unique_ptr<drive::oss::OssClient> client_;
};

class ObsStore final : public MultipartStore {
 public:
  explicit ObsStore(const DriveInfo& d) : bucket_(d.bucket), client_(ObsOf(d)) {}

  std::string DriveType() const override { return "obs"; }
  const StoreTexts& Texts() const override {
    static const StoreTexts t{"生成上传错误"};
    return t;
  }
  MultipartUpload Start(const std::string& key) override { return client_->InitiateMultipartUpload(bucket_, key); }
  std::string PresignPart(const MultipartUpload& up, int n, long expires) override {
    return client_->SignUrl("PUT", bucket_, up.key, expires,
                            {{"partNumber", std::to_string(n)}, {"uploadId", up.upload_id}});
  }
  std::string UploadPart(const MultipartUpload& up, int n, const drive::s3::Body& body) override {
    return client_->UploadPart(Own(up), n, body);
  }
  void Complete(const MultipartUpload& up, const std::vector<CompletedPart>& parts) override {
    client_->CompleteMultipartUpload(Own(up), parts);
  }
  void Abort(const MultipartUpload& up) override { client_->AbortMultipartUpload(Own(up)); }
  std::optional<std::int64_t> StoredSize(const std::string& key) override {
    return SizeIn(client_->ListObjects(bucket_, key, ""), key);
  }

 private:
  // The drive's bucket, whatever the recorded upload names.
  MultipartUpload Own(MultipartUpload up) const {
    // `up` is a copy, so the caller's recorded upload keeps the bucket it came with. UploadPart,
    // Complete and Abort go through here; PresignPart passes bucket_ directly.
    up.bucket = bucket_;
    return up;
  }
  std::string bucket_;
  std::unique_ptr<drive::obs::ObsClient> client_;
};

}  // namespace

std::int64_t PartCount(const std::string& filesize) {
  const std::int64_t size = ParseSize(filesize);
  if (size < 0) throw UploadError("参数错误");
  // The remainder is tested instead of adding kPartSize - 1 to the size, which could overflow near
  // 2^63-1. 5242881 bytes give 1 + 1 = 2 parts, 10485760 give 2 + 0 = 2.
  const std::int64_t parts = size / kPartSize + (size % kPartSize != 0 ? 1 : 0);
  // The largest size accepted is 10000 * 5242880 = 52428800000 bytes. The bound also keeps each
  // part number within the int that StartMultipart casts it to.
  if (parts > kMaxParts) throw UploadError("参数错误");
  return parts;
}

std::string UpyunName(const std::string& name) {
  std::string shown = drive::s3::PathSegmentEscape(name);
  // The search resumes three characters on, just past the inserted "%20", so an escaped "a+b+c"
  // ends as "a%20b%20c".
  for (size_t at = shown.find('+'); at != std::string::npos; at = shown.find('+', at + 3)) shown.replace(at, 1, "%20");
  return shown;
}

std::string DatedObjectKey(const std::string& policy_path, const std::string& name, bool upyun_form,
                           std::time_t now) {
  // localtime_r fills this local buffer instead of the static one localtime shares, so threads
  // building keys at the same time don't disturb each other.
  std::tm tm{};
  localtime_r(&now, &tm);
  const std::string shown = upyun_form ? UpyunName(name) : name;
  // tm_year counts from 1900 and tm_mon from 0, so 5 March 2024 is held as 124, 2 and 5 and gives
  // "/2024/3/5/". The random part keeps equal names of one day apart.
  return policy_path + "/" + std::to_string(tm.tm_year + 1900) + "/" + std::to_string(tm.tm_mon + 1) + "/" +
         std::to_string(tm.tm_mday) + "/" + utils::GetRandomString(10) + "_" + shown;
}

std::unique_ptr<MultipartStore> OpenMultipartStore(const DriveInfo& drive) {
  const StoreKind k = files::stores::drivecommon::ParseStoreKind(drive.type);
  if (files::stores::drivecommon::SpeaksS3(k)) return std::make_unique<S3Store>(drive);
  if (k == StoreKind::Oss) return std::make_unique<OssStore>(drive);
  if (k == StoreKind::Obs) return std::make_unique<ObsStore>(drive);
  return nullptr;
}

std::optional<std::int64_t> StoredSize(const DriveInfo& drive, const std::string& key) {
  // Upyun must be picked out first: OpenMultipartStore answers nullptr for it, which would end in
  // the refusal below.
  if (files::stores::drivecommon::ParseStoreKind(drive.type) == StoreKind::Upyun) return stores::Upyun(drive)->FileSize(key);
  auto store = OpenMultipartStore(drive);
  if (!store) throw UploadError("策略错误");
  return store->StoredSize(key);
}

StartedMultipart StartMultipart(MultipartStore& store, const std::string& key, std::int64_t parts) {
  StartedMultipart out;
  try {
    out.upload = store.Start(key);
  } catch (const std::exception& e) {
    DLOG_ERROR("start multipart upload of " + key + ": " + e.what());
    throw UploadError(store.Texts().init);
  }
  try {
    // The upload already exists on the store from here on, so even a failed reservation must reach
    // the handler that aborts it.
    out.part_urls.reserve(static_cast<size_t>(parts));
    // Parts are numbered from 1. With `parts` 0 the loop does nothing and the upload is returned
    // without addresses.
    for (std::int64_t n = 1; n <= parts; ++n)
      out.part_urls.push_back(store.PresignPart(out.upload, static_cast<int>(n), kPartUrlSeconds));
  } catch (const std::exception& e) {
    DLOG_ERROR("presign part of " + key + ": " + e.what());
    // A failing abort is only logged; letting it escape would replace the presigning error the
    // caller is meant to get.
    try {
      store.Abort(out.upload);
    } catch (const std::exception& abort) {
      DLOG_ERROR("abort multipart upload of " + key + ": " + abort.what());
    }
    throw UploadError("生成链接错误");
  }
  return out;
}

void CompleteMultipart(MultipartStore& store, const MultipartUpload& up, const std::vector<CompletedPart>& parts) {
  try {
    // The first handler exists to log the store's error code, the second takes failures that have
    // none. Both give the caller the same text.
    store.Complete(up, parts);
  } catch (const drive::s3::StoreError& e) {
    DLOG_ERROR("complete multipart upload of " + up.key + ": " + e.code() + " " + e.what());
    throw UploadError("保存数据失败");
  } catch (const std::exception& e) {
    DLOG_ERROR("complete multipart upload of " + up.key + ": " + e.what());
    throw UploadError("保存数据失败");
  }
}

void StoreEmptyObject(const DriveInfo& drive, const std::string& key, const std::string& content) {
  StoreObject(drive, key, drive::s3::Body::FromText(content));
}

void StoreObject(const DriveInfo& drive, const std::string& key, const drive::s3::Body& body, const char* refused) {
  const StoreKind k = files::stores::drivecommon::ParseStoreKind(drive.type);
  // Only the write itself belongs in `put`. S3Of, OssOf and ObsOf run outside it, because their
  // UploadError would otherwise be caught here and lose its own text to `refused`.
  auto put = [&](const std::function<void()>& f) {
    try {
      f();
    } catch (const std::exception& e) {
      DLOG_ERROR("store object " + key + ": " + e.what());
      throw UploadError(refused);
    }
  };
  if (files::stores::drivecommon::SpeaksS3(k)) {
    auto client = S3Of(drive);
    put([&] { client->PutObject(drive.bucket, key, body); });
  } else if (k == StoreKind::Oss) {
    auto client = OssOf(drive);
    put([&] { client->PutObject(key, body); });
  } else if (k == StoreKind::Obs) {
    auto client = ObsOf(drive);
    put([&] { client->PutObject(drive.bucket, key, body); });
  } else if (k == StoreKind::Upyun) {
    // Upyun's client is made inside the wrapper, so a failure to build it is reported as `refused`
    // as well.
    put([&] { stores::Upyun(drive)->Put(key, body); });
  } else {
    throw UploadError("策略错误");
  }
}

UpyunForm MakeUpyunForm(const DriveInfo& drive, const std::string& savepath, std::time_t now) {
  auto f = drive::upyun::MakeUploadForm(drive.bucket, drive.accesskeyid, drive.accesskeysecret, drive.endpoint,
                                        savepath, now);
  // Filled by position: the order must match the fields of UpyunForm. All five are strings, so a
  // swapped pair would still compile.
  return {f.sign, f.baseurl, f.bucket, f.savepath, f.date};
}

}  // namespace dravo::files::upload
