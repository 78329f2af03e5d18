/*
 * Answers for OneDrive drives by turning drive paths into Graph calls made through client_. Source
 * asks Graph for an item's download address, and GetForThumb fetches the content through that same
 * address. Thumb prefers a rendition already recorded for the entry and turns to Graph when none
 * is recorded. Addresses received from Graph pass through ReplaceHost before they are handed out.
 */
#include "files/stores/onedrive/onedrive.h"

#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "database/database.h"
#include "files/stores/drivecommon/kind.h"
#include "files/stores/local/local.h"
#include "files/stores/storecommon/storecommon.h"
#include "settings/config.h"

namespace dravo::files::stores::onedrive {

namespace od = drive::onedrive;
using drivecommon::ErrNotExist;
using drivecommon::ErrThumbDisabled;
using drivecommon::ErrUnsupport;

Driver::Driver(drivecommon::DriveInfo drive, models::Ploy policy, std::unique_ptr<od::Client> client,
               std::string thumbpath)
    : drive_(std::move(drive)), policy_(std::move(policy)), client_(std::move(client)),
      thumbpath_(std::move(thumbpath)) {}

std::unique_ptr<Driver> NewDriver(const drivecommon::DriveInfo& drive) {
  auto policy = database::GetDB().Get<models::Ploy>(
      "select id,title,endpoint,name,domain,oddriver,odredirect,accesskeyid,accesskeysecret,bucket,region "
      "from dravo_ploy where id=?",
      drive.ployid);
  // The id may lead to a row of another store kind, whose fields cannot serve a Graph client, so
  // that is refused like a missing row.
  if (!policy || drivecommon::ParseStoreKind(policy->name) != drivecommon::StoreKind::OneDrive) throw std::runtime_error("获取策略错误");
  // The client has to be built first, because the next line moves the policy's contents into the
  // driver.
  auto client = od::NewClient(*policy);
  return std::make_unique<Driver>(drive, std::move(*policy), std::move(client));
}

std::string Driver::ThumbPath() const {
  if (!thumbpath_.empty()) return thumbpath_;
  return settings::GetConfig().thumbpath;
}

std::unique_ptr<RSCloser> Driver::Get(const Context&, const std::string&) { throw std::runtime_error("sss"); }

std::unique_ptr<RSCloser> Driver::GetForThumb(const Context& ctx, const std::string& path, std::int64_t size,
                                              const std::string& name) {
  if (size > storecommon::kThumbFetchLimit) throw ErrNotExist();
  return storecommon::FetchForThumb(ctx, Source(ctx, path, 900, false, 0, name));
}

void Driver::Put(const Context& ctx, RSCloser& file, const drivecommon::ThumbFields& fields, const std::string& key) {
  // Closes the stream on every way out, also when the upload throws. The exception is swallowed
  // because one leaving a destructor would end the process.
  struct Closer {
    RSCloser& f;
    ~Closer() {
      try {
        f.Close();
      } catch (...) {
        // Closing a stream that failed to close again has nothing left to report.
      }
    }
  } closer{file};
  client_->SimpleUpload(ctx, key, file, fields.Info.size, {od::WithConflictBehavior("fail")});
}

std::string Driver::Source(const Context& ctx, const std::string& path, std::int64_t, bool, int,
                           const std::string&) {
  od::FileInfo item = client_->Get(ctx, "", path);
  // Folders have no content to hand out.
  if (item.DownloadURL.empty()) throw ErrNotExist();
  return od::ReplaceHost(item.DownloadURL, policy_.region);
}

ContentResponse Driver::Thumb(const Context& ctx, const drivecommon::ThumbFields& fields) {
  std::string recorded;
  // The request word selects which recorded rendition is wanted, and both fields can hold the
  // marker "unsupport".
  if (fields.Leixing == "thumb")
    recorded = fields.Info.thumbnail;
  else if (fields.Leixing == "view")
    recorded = fields.Info.url;
  else
    throw ErrThumbDisabled();
  if (recorded == "unsupport") throw ErrThumbDisabled();

  ContentResponse out;
  if (!recorded.empty()) {
    std::string root = ThumbPath();
    std::string resolved = local::FileBeneath(root, root + "/" + recorded);
    try {
      out.Content = std::make_unique<drive::response::FileRSCloser>(resolved);
    } catch (const std::system_error& e) {
      // A rendition that is recorded but gone from the disk counts as not existing; other
      // failures, such as denied access, keep their system error.
      if (e.code().value() == ENOENT) throw ErrNotExist();
      throw;
    }
    return out;
  }

  const std::string size = std::to_string(fields.Size.Width) + "x" + std::to_string(fields.Size.Height);
  od::ThumbResponse thumbs = client_->GetThumbnails(ctx, fields.Info.object, size);
  // No thumbnail set means Graph cannot picture this file, which is a normal answer; a set lacking
  // the requested size is an error further down.
  if (thumbs.Value.empty()) throw ErrUnsupport();
  const auto& set = thumbs.Value.front();
  auto it = set.find("c" + size + "_crop");
  // Graph may name the entry with its underscore encoded, so a size of 300x200 is looked up as
  // "c300x200_crop" and then as "c300x200_x005f_crop".
  if (it == set.end()) it = set.find("c" + size + "_x005f_crop");
  if (it == set.end()) throw std::runtime_error("获取缩略图地址错误");
  out.Redirect = true;
  out.URL = od::ReplaceHost(it->second.URL, policy_.region);
  return out;
}

}  // namespace dravo::files::stores::onedrive
