/*
 * Turns the fields of a drive record into store clients, and runs bulk deletes and copies on top
 * of them. DeleteObjects and ObjectCopier pick the store by its kind and ask for Control clients,
 * which get a time limit. Stores with a batch delete go through InGroups, where a failure is
 * logged and its keys are added to the optional refused list, so that one bad group does not stop
 * the rest. Failures to build a client are thrown to the caller.
 */
#include "files/stores/stores/stores.h"

#include <algorithm>

#include "drive/onedrive/client.h"
#include "files/stores/drivecommon/kind.h"
#include "files/stores/stores/batches.h"
#include "log/logger.h"
#include "models/storage.h"
#include "utils/error.h"

namespace dravo::files::stores::stores {

using drivecommon::StoreKind;

namespace {

// Only Control clients get kControlSeconds as their timeout; other uses pass 0.
long Seconds(Use use) { return use == Use::Control ? kControlSeconds : 0; }

bool HasScheme(const std::string& s) { return s.rfind("http://", 0) == 0 || s.rfind("https://", 0) == 0; }

// Builds a client, turning a refusal of the policy's values into ClientError.
template <class Client, class Config>
std::unique_ptr<Client> Build(const char* what, Config cfg) {
  try {
    return std::make_unique<Client>(std::move(cfg));
  } catch (const std::exception& e) {
    // The prefix tells which store refused its settings, as in "OSS client: " followed by the
    // reason.
    throw ClientError(std::string(what) + " client: " + e.what());
  }
}

// Handles keys the store rejected one by one in a request that otherwise succeeded. `refused` may
// be null, and then the log is the only trace.
void LogFailures(const std::string& kind, const std::vector<drive::s3::DeleteFailure>& failed,
                 std::vector<std::string>* refused) {
  for (const auto& f : failed) {
    DLOG_ERROR(kind + " 删除对象失败: " + f.key + " " + f.code + " " + f.message);
    if (refused) refused->push_back(f.key);
  }
}

// Hands `remove` consecutive groups of at most kDeleteBatch keys; a failing group is logged.
template <class Remove>
std::size_t InGroups(const std::string& kind, const std::vector<std::string>& keys, Remove remove,
                     std::vector<std::string>* refused) {
  std::size_t requests = 0;
  InBatches(keys, kDeleteBatch, [&](const std::vector<std::string>& group) {
    // Counted before the attempt, so a group that fails is included in the result.
    ++requests;
    try {
      LogFailures(kind, remove(group), refused);
    } catch (const std::exception& e) {
      DLOG_ERROR(kind + " 批量删除失败: " + e.what());
      // After a throw it is unknown which keys were removed, so the whole group is reported as
      // refused.
      if (refused) refused->insert(refused->end(), group.begin(), group.end());
    }
  });
  return requests;
}

}  // namespace

void InBatches(const std::vector<std::string>& keys, std::size_t size,
               const std::function<void(const std::vector<std::string>&)>& del) {
  // With 2500 keys and a size of 1000 the groups hold 1000, 1000 and 500 keys. No keys means no
  // call to `del`. `size` must be above zero, or `at` would never advance.
  for (std::size_t at = 0; at < keys.size(); at += size) {
    std::vector<std::string> group(keys.begin() + static_cast<std::ptrdiff_t>(at),
                                   keys.begin() + static_cast<std::ptrdiff_t>(std::min(keys.size(), at + size)));
    del(group);
  }
}

// The path-style and no-SSL switches are on only when the record holds exactly 1; any other value
// leaves them off.
std::unique_ptr<drive::s3::S3Client> S3(const DriveInfo& d, Use use) {
  return Build<drive::s3::S3Client>(
      "S3", drive::s3::S3Config{.endpoint = d.endpoint, .region = d.region, .access_key = d.accesskeyid,
                                .secret_key = d.accesskeysecret, .force_path_style = d.forcepathstyle == 1,
                                .disable_ssl = d.disablessl == 1, .timeout_seconds = Seconds(use)});
}

std::unique_ptr<drive::oss::OssClient> Oss(const DriveInfo& d, Use use) {
  // Checked ahead of Build, so a bad name surfaces as BucketNameError and no client is created.
  if (!drive::oss::OssClient::ValidBucketName(d.bucket)) throw BucketNameError("OSS bucket name: " + d.bucket);
  return Build<drive::oss::OssClient>(
      "OSS", drive::oss::OssConfig{.endpoint = d.endpoint, .access_key = d.accesskeyid,
                                   .secret_key = d.accesskeysecret, .bucket = d.bucket,
                                   .timeout_seconds = Seconds(use)});
}

std::unique_ptr<drive::obs::ObsClient> Obs(const DriveInfo& d, Use use) {
  return Build<drive::obs::ObsClient>(
      "OBS", drive::obs::ObsConfig{.endpoint = d.endpoint, .access_key = d.accesskeyid,
                                   .secret_key = d.accesskeysecret, .timeout_seconds = Seconds(use)});
}

std::unique_ptr<drive::cos::CosClient> Cos(const DriveInfo& d, Use use) {
  std::string bucket_url;
  try {
    // An endpoint with a scheme is taken as the complete bucket address; otherwise the address is
    // made from bucket and region. This happens outside Build, so errors need their own
    // translation to ClientError.
    bucket_url = HasScheme(d.endpoint) ? d.endpoint : drive::cos::BucketUrl(d.bucket, d.region);
  } catch (const std::exception& e) {
    throw ClientError(std::string("COS client: ") + e.what());
  }
  return Build<drive::cos::CosClient>(
      "COS", drive::cos::CosConfig{.bucket_url = bucket_url, .secret_id = d.accesskeyid,
                                   .secret_key = d.accesskeysecret, .timeout_seconds = Seconds(use)});
}

std::unique_ptr<drive::upyun::UpyunClient> Upyun(const DriveInfo& d, Use use) {
  return Build<drive::upyun::UpyunClient>(
      "Upyun", drive::upyun::UpyunConfig{.service = d.bucket, .operator_name = d.accesskeyid,
                                         .password = d.accesskeysecret, .endpoint = d.endpoint,
                                         .timeout_seconds = Seconds(use)});
}

std::unique_ptr<drive::onedrive::Client> OneDrive(const models::Ploy& policy) {
  try {
    return drive::onedrive::NewClient(policy);
  } catch (const std::exception& e) {
    // Unlike the other builders this one raises an HttpError, which carries a refusal kind and a
    // message along with the cause.
    throw utils::HttpError(utils::Refusal::kStoreUnavailable, "无法初始化 OneDrive 客户端", e.what());
  }
}

// Returns the number of delete requests attempted, not of objects removed; callers learn about
// failed keys through `refused`. The client is built before the keys are looked at, so bad
// settings throw even for an empty list.
std::size_t DeleteObjects(const DriveInfo& drive, const std::vector<std::string>& keys,
                          std::vector<std::string>* refused) {
  const StoreKind kind = drivecommon::ParseStoreKind(drive.type);
  const std::string word = drive.type;
  if (drivecommon::SpeaksS3(kind)) {
    auto client = S3(drive, Use::Control);
    return InGroups(word, keys, [&](const auto& group) { return client->DeleteObjects(drive.bucket, group, true); }, refused);
  }
  if (kind == StoreKind::Oss) {
    auto client = Oss(drive, Use::Control);
    return InGroups(word, keys, [&](const auto& group) { return client->DeleteObjects(group, true); }, refused);
  }
  if (kind == StoreKind::Obs) {
    auto client = Obs(drive, Use::Control);
    return InGroups(word, keys, [&](const auto& group) { return client->DeleteObjects(drive.bucket, group, true); }, refused);
  }
  if (kind == StoreKind::Upyun) {
    auto client = Upyun(drive, Use::Control);
    // Keys go out one request at a time here, so a failure affects a single key and the result is
    // the number of keys.
    for (const auto& key : keys) {
      try {
        client->Delete(key, true);
      } catch (const std::exception& e) {
        DLOG_ERROR(std::string("又拍云删除失败: ") + e.what());
        if (refused) refused->push_back(key);
      }
    }
    return keys.size();
  }
  // Kinds without a branch above send nothing and leave `refused` untouched.
  return 0;
}

// Sets exactly one of the client pointers or throws, and Copy relies on that. The client is built
// once and reused for each copy.
ObjectCopier::ObjectCopier(const DriveInfo& drive) : drive_(drive) {
  const StoreKind kind = drivecommon::ParseStoreKind(drive.type);
  if (drivecommon::SpeaksS3(kind)) s3_ = S3(drive, Use::Control);
  else if (kind == StoreKind::Oss) oss_ = Oss(drive, Use::Control);
  else if (kind == StoreKind::Obs) obs_ = Obs(drive, Use::Control);
  else if (kind == StoreKind::Upyun) upyun_ = Upyun(drive, Use::Control);
  else throw ClientError("no object store: " + drive.type);
}

ObjectCopier::~ObjectCopier() = default;

// The last branch uses upyun_ without a test, because the constructor guarantees it is set when
// the other three are empty. Errors are not caught, so a failed copy reaches the caller.
void ObjectCopier::Copy(const std::string& from, const std::string& to) const {
  if (s3_) s3_->CopyObject(drive_.bucket, from, to);
  else if (oss_) oss_->CopyObject(from, to);
  else if (obs_) obs_->CopyObject(drive_.bucket, from, to);
  else upyun_->Copy(from, to);
}

}  // namespace dravo::files::stores::stores
