/*
 * Produces reduced JPEGs of stored pictures on first demand and remembers the outcome in the
 * file's row. A request asks the store's driver for the rendition first; when the driver has none,
 * one is generated under a process-wide limit, its path or object key is recorded, and the driver
 * is asked again or a link is built from the record. The recorded column has three states: empty
 * means not made yet, "unsupport" means don't try again, and anything else tells where the picture
 * is.
 */
#include "controller/apis/delivery/delivery.h"
#include "files/access/drive.h"
#include "files/tree/tree.h"

#include <malloc.h>
#include <unistd.h>

#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <stdexcept>

#include "controller/apis/delivery/common.h"
#include "database/database.h"
#include "drive/thumb/thumb.h"
#include "files/stores/drivecommon/kind.h"
#include "files/stores/newhandler.h"
#include "files/stores/stores/stores.h"
#include "log/logger.h"
#include "router/context.h"
#include "router/delivery.h"
#include "settings/config.h"
#include "utils/paths.h"
#include "utils/util.h"

namespace dravo::controller::apis::delivery {

namespace {

namespace fs = std::filesystem;
using drive::response::ContentResponse;

// The process-wide pool: a counting semaphore of kThumbSlots. A generation waits for a slot as
// long as it takes; none is refused.
class Pool {
 public:
  // The count is tested and raised under one lock, so two waiters can't both take the last slot.
  // The peak is updated in the same step and therefore never misses a short burst.
  void getThumbWorker() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return running_ < kThumbSlots; });
    ++running_;
    if (running_ > peak_) peak_ = running_;
  }
  void releaseWorker() {
    {
      std::lock_guard lock(mu_);
      --running_;
    }
    // One slot was freed, so waking one waiter is enough; it is woken after the lock is released
    // so that it doesn't block on it at once.
    cv_.notify_one();
  }
  int running() {
    std::lock_guard lock(mu_);
    return running_;
  }
  int peak() {
    std::lock_guard lock(mu_);
    return peak_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int running_ = 0;
  int peak_ = 0;
};

Pool& ThePool() {
  static Pool pool;  // initialised once, safely, by the first caller
  return pool;
}

// Kinds whose content the server reads from its own disk (OneDrive through its local mirror).
bool LocalKind(files::stores::drivecommon::StoreKind kind) {
  // generateThumb asks this twice: to decide whether the source is a disk path or an object key,
  // and whether the result stays under thumbpath or is uploaded.
  return kind == files::stores::drivecommon::StoreKind::Local || kind == files::stores::drivecommon::StoreKind::OneDrive;
}

std::string Quoted(const std::string& s) { return "\"" + s + "\""; }

// Makes the rendition and records it; returns the recorded value (a path beneath thumbpath, or
// the object key of a store).
std::string generateThumb(const drive::request::Context& request_ctx, ThumbJob& job,
                          const files::stores::drivecommon::DriveInfo& store, files::stores::Handler& handler) {
  auto& f = job.fields;
  // Names with an extension that can't be handled are refused before a slot is taken, so they
  // don't wait behind running generations.
  if (!utils::InExtensionList(drive::thumb::GetThumbExts(), f.Info.name)) {
    UpdateThumbStatus(job, "unsupport");
    throw std::runtime_error("unsupport");
  }
  // Declared before the stream and the result, so it is destroyed after them: the slot is freed
  // only when their memory is gone.
  ThumbSlot slot;
  // The generation runs to its end even when the client leaves: a context of its own.
  drive::request::Context ctx = drive::request::Context().WithBaseURL(request_ctx.BaseURL());
  const auto kind = files::stores::drivecommon::ParseStoreKind(store.type);
  std::string source;
  if (LocalKind(kind)) {
    // Personal files need the owner's folder in front, as in GetAuthFile; library paths start
    // directly at the store path.
    std::string rel = f.Type == "file" ? std::to_string(job.uid) + "/" + job.path : f.Type == "libfile" ? job.path : "";
    if (!rel.empty()) {
      auto resolved = utils::ResolveBeneath(store.path, rel);
      if (!resolved) throw std::runtime_error("获取文件失败 " + Quoted(f.Info.name) + ": path escapes its root");
      source = resolved->string();
    }
  } else {
    source = f.Info.object;
  }
  std::unique_ptr<drive::response::RSCloser> stream;
  try {
    stream = handler.GetForThumb(ctx, source, f.Info.size, f.Info.name);
    if (!stream) throw std::runtime_error("no content");
  } catch (const std::exception& e) {
    // A failed read doesn't mark the row, so a later request can try again. A failed generation
    // further down does mark it.
    throw std::runtime_error("获取文件失败 " + Quoted(f.Info.name) + ": " + e.what());
  }
  drive::thumb::Result result;
  try {
    // A disk path is passed for the Local kind alone; OneDrive and the object stores pass an empty
    // one along with the stream.
    result = drive::thumb::Generate(ctx, *stream, kind == files::stores::drivecommon::StoreKind::Local ? source : "",
                                    {f.Info.name, f.Info.file_id, f.Type, f.Size.Width, f.Size.Height});
    stream->Close();
  } catch (const std::exception& e) {
    stream->Close();
    DLOG_ERROR(std::string("thumbnail of ") + f.Info.file_id + ": " + e.what());
    UpdateThumbStatus(job, "unsupport");
    throw std::runtime_error("创建缩略图失败 " + Quoted(f.Info.name) + ": " + e.what());
  }
  const fs::path thumbroot = settings::GetConfig().thumbpath;
  // The path relative to thumbpath is what gets recorded; the resolved one is used only for file
  // operations here.
  auto made = utils::ResolveBeneath(thumbroot, result.Path);
  if (!made) throw std::runtime_error("failed to open temp thumb");
  if (LocalKind(kind)) {
    // If the row can't be updated, the new file is deleted, since no row would lead to it.
    try {
      UpdateThumbStatus(job, result.Path);
    } catch (...) {
      std::error_code ec;
      fs::remove(*made, ec);
      throw;
    }
    return result.Path;
  }
  // Object stores: the picture goes beside the file in its bucket; the local copy is temporary.
  struct Remove {
    fs::path p;
    // Runs on every way out from here on, including the throws below. The error_code form keeps a
    // failed delete from throwing out of the destructor.
    ~Remove() {
      std::error_code ec;
      fs::remove(p, ec);
    }
  } remove{*made};
  std::unique_ptr<drive::response::RSCloser> file;
  try {
    file = std::make_unique<drive::response::FileRSCloser>(made->string());
  } catch (const std::exception& e) {
    DLOG_ERROR(std::string("failed to open temp thumb: ") + e.what());
    throw std::runtime_error("failed to open temp thumb");
  }
  // The kind is part of the key, so the two renditions of one file don't collide: object "k/p.png"
  // gives "k/p.png.thumb" and "k/p.png.view".
  const std::string key = f.Info.object + "." + f.Leixing;
  try {
    handler.Put(ctx, *file, f, key);
  } catch (const std::exception& e) {
    DLOG_ERROR(std::string("store thumbnail: ") + e.what());
    throw std::runtime_error("保存缩略图失败 " + Quoted(result.Path) + ": " + e.what());
  }
  // The upload comes before the record, so the row never names an object that hasn't been stored.
  try {
    UpdateThumbStatus(job, key);
  } catch (const std::exception& e) {
    DLOG_ERROR(std::string("record thumbnail: ") + e.what());
    // The stored picture is not recorded anywhere: remove it through the store's own client (the
    // drivers take no part in deletes).
    try {
      files::stores::stores::DeleteObjects(store, {key});
    } catch (const std::exception& e2) {
      DLOG_ERROR(std::string("remove thumbnail: ") + e2.what());
    }
    throw std::runtime_error("保存缩略图失败 " + Quoted(result.Path) + ": " + e.what());
  }
  return key;
}

// Returns a reference so that Getthumb can both read the state and update the job's copy. The
// choice matches the columns of UpdateThumbStatus: `thumbnail` for "thumb", `url` for "view".
std::string& Recorded(ThumbJob& job) {
  return job.fields.Leixing == "thumb" ? job.fields.Info.thumbnail : job.fields.Info.url;
}

}  // namespace

ThumbSlot::ThumbSlot() { ThePool().getThumbWorker(); }
ThumbSlot::~ThumbSlot() {
  ::malloc_trim(0);
  // The slot is released after the trim, so a waiting generation starts only once free heap memory
  // has been offered back to the system.
  ThePool().releaseWorker();
}

int ThumbsRunning() { return ThePool().running(); }
int ThumbsPeak() { return ThePool().peak(); }

void UpdateThumbStatus(const ThumbJob& job, const std::string& value) {
  const auto& f = job.fields;
  const char* table = f.Type == "file" ? "dravo_files" : f.Type == "libfile" ? "dravo_libfiles" : nullptr;
  if (!table) throw std::runtime_error("unsupport type");
  const char* column = f.Leixing == "thumb" ? "thumbnail" : f.Leixing == "view" ? "url" : nullptr;
  if (!column) return;
  // Only the fixed names chosen above are joined into the statement; the value and the id are
  // bound. A "libfile" job of kind "view" updates dravo_libfiles.url.
  database::GetDB().Exec(std::string("update ") + table + " set " + column + "=? where id=?", value, job.id);
}

ContentResponse Getthumb(const drive::request::Context& ctx, ThumbJob& job, const files::stores::drivecommon::DriveInfo& store) {
  // At most: the store's answer, a generation, and the answer about what was generated.
  for (int round = 0; round < 3; ++round) {
    auto handler = files::stores::NewHandler(store);
    try {
      return handler->Thumb(ctx, job.fields);
    } catch (const files::stores::drivecommon::ErrNotExist&) {
      // The driver reads job.fields, so the new value must be stored there before it is asked
      // again. An exception from either call leaves the function, because the catch clauses beside
      // this one don't cover it.
      Recorded(job) = generateThumb(ctx, job, store, *handler);
      return handler->Thumb(ctx, job.fields);
    } catch (const files::stores::drivecommon::ErrThumbDisabled&) {
      throw std::runtime_error("thumb disabled");
    } catch (const files::stores::drivecommon::ErrUnsupport&) {
      // The driver makes no renditions itself. Unless the store's `thumb` setting is 1, the row is
      // marked so that later requests stop early.
      if (store.thumb != 1) {
        UpdateThumbStatus(job, "unsupport");
        throw std::runtime_error("unsupport");
      }
      const std::string value = Recorded(job);
      if (value == "unsupport") throw std::runtime_error("thumb disabled");
      // With an empty record, the first round generates and the second arrives here with the new
      // key. The link lives 60 seconds and MaxAge is 0, so the browser doesn't keep the 301 beyond
      // it.
      if (!value.empty()) {
        ContentResponse link;
        link.Redirect = true;
        link.URL = handler->Source(ctx, value, 60, false, 0, job.fields.Info.name);
        link.MaxAge = 0;
        return link;
      }
      try {
        Recorded(job) = generateThumb(ctx, job, store, *handler);
      } catch (const std::exception& e) {
        DLOG_ERROR(std::string("thumbnail: ") + e.what());
        // The caller sees "unsupport" for any failure, but the row is marked only where
        // generateThumb did so.
        throw std::runtime_error("unsupport");
      }
    }
  }
  throw std::runtime_error("unsupport");
}

void SendRendition(router::Context& ctx, ContentResponse& answer) {
  if (answer.Redirect) {
    // Browsers may keep a 301 indefinitely, so the header limits it to the time the link is good
    // for.
    ctx.SetHeader("Cache-Control", "max-age=" + std::to_string(answer.MaxAge));
    ctx.Redirect(301, answer.URL);
    return;
  }
  if (!answer.Content) throw utils::HttpError("failed");
  // Renditions are small pictures (at most 1200 by 1200 pixels).
  std::string bytes = drive::response::ReadAll(*answer.Content);
  answer.Content->Close();
  router::FileReply reply;
  reply.content_type = "image/jpeg";
  reply.modified = static_cast<std::int64_t>(std::time(nullptr));
  reply.etag = false;
  reply.user_content = true;
  router::ServeBytes(ctx, bytes, reply);
}

void GetFileThumb(router::Context& ctx) {
  const std::string file_id = ctx.Param("fileid");
  const std::int64_t owner = FileOwner(ctx, ctx.Query("shareid"), file_id, 200);
  auto row = files::tree::FindEntry(database::GetDB(), files::tree::Table::Files, file_id, owner);
  if (!row) {
    throw utils::HttpError("文件不存在", "thumbnail: no file " + file_id + " of user " + std::to_string(owner));
  }
  auto drv = files::access::LoadDrive(owner, row->drive_id);
  if (!drv) {
    throw utils::HttpError("获取存储空间失败", "thumbnail: no drive " + std::to_string(row->drive_id));
  }
  ThumbJob job;
  job.fields.Type = "file";
  job.fields.Size = {300, 300};
  job.fields.Info = files::stores::drivecommon::ToFileInfo(*row);
  job.fields.Leixing = "thumb";
  job.id = row->id;
  job.uid = row->uid;
  job.path = row->path;
  // An earlier failure is answered from the row alone, without building a driver or waiting for a
  // slot.
  if (row->thumbnail == "unsupport") throw utils::HttpError("no thumbnail");
  ContentResponse answer;
  try {
    answer = Getthumb(drive::request::Context().WithBaseURL(SiteBase(ctx)), job, files::stores::drivecommon::ToDriveInfo(*drv));
  } catch (const std::exception& e) {
    throw utils::HttpError("failed", std::string("thumbnail of ") + file_id + ": " + e.what());
  }
  SendRendition(ctx, answer);
}

}  // namespace dravo::controller::apis::delivery
