#pragma once

#include <cstdint>
#include <string>

#include "drive/request/context.h"
#include "drive/response/response.h"
#include "files/stores/drivecommon/drivecommon.h"
#include "models/storage.h"

namespace dravo::router {
class Context;
}

// Every view and download of file content: the thumbnail service (a process-wide pool of five
// generations), hash thumbnails after local uploads, the owner's view and download links, the
// signed delivery routes and video transcoding. Handlers throw utils::HttpError for refusals.
namespace dravo::controller::apis::delivery {

namespace drivecommon = files::stores::drivecommon;

// ---- thumbnail service

// The number of thumbnail generations that may run at once in the whole process.
inline constexpr int kThumbSlots = 5;

// A rendition request with the row columns the generation needs beside those of ThumbFields.
struct ThumbJob {
  drivecommon::ThumbFields fields;  // Type "file"/"libfile", Size, Info, Leixing "thumb"/"view"
  std::int64_t id = 0;              // the row's id
  std::int64_t uid = 0;             // the owner (personal files live in the owner's folder)
  std::string path;                 // the entry's path in its tree ("/a/b.jpg")
};

// The rendition of `job` on `drive`: a link or the JPEG's content. The request context carries
// the site base. Throws the driver's errors, "thumb disabled", "unsupport" or the generation's.
// The recorded value ends up in job.fields.Info.
drive::response::ContentResponse Getthumb(const drive::request::Context& ctx, ThumbJob& job,
                                          const drivecommon::DriveInfo& drive);
// Writes `value` into the state column of the request's kind (`thumbnail` for "thumb", `url` for
// "view") of its row in dravo_files ("file") or dravo_libfiles ("libfile"); other kinds write
// nothing. Throws "unsupport type" for another table.
void UpdateThumbStatus(const ThumbJob& job, const std::string& value);
// One of the pool's kThumbSlots, held by a generation for as long as it runs (waiting as long as
// it takes for a free one; none is refused) and given back, after the generation's memory, on
// every way out. Every maker of renditions in the process takes one.
class ThumbSlot {
 public:
  ThumbSlot();
  ~ThumbSlot();
  ThumbSlot(const ThumbSlot&) = delete;
  ThumbSlot& operator=(const ThumbSlot&) = delete;
};
// Generations running right now, and the most ever seen at once (for tests and the log).
int ThumbsRunning();
int ThumbsPeak();

// GET /api/file/thumb/:fileid
void GetFileThumb(router::Context& ctx);

// ---- hash thumbnails

// Makes, once per content hash, a 250-pixel-wide JPEG (and a 1200-pixel one for pictures wider
// than 1200 pixels) of the local file at `path` under thumbpath/<year>/<month>/<day>/ and records
// them in dravo_thumb. The files are named after the hash when it is 40 hexadecimal characters,
// else after `file_id`. Throws (after logging) on any failure; nothing is recorded then.
void Setlocalfilethumb(const std::string& path, const std::string& hash, const std::string& file_id);
// Starts Setlocalfilethumb in a background task; the upload completions of local drives call it
// for every stored file and do not wait.
void StartLocalFileThumb(const std::string& path, const std::string& hash, const std::string& file_id);

// ---- view and download links

// The request of a rendition of `row` ("file" or "libfile"; `size` pixels square; "thumb" or "view").
ThumbJob RenditionJob(const models::Files& row, const char* type, int size, const char* leixing);
// Whether a view of `row` sends its 1200-pixel rendition instead of the file: an image that has
// one (its `url` is not "unsupport") and is larger than 2 MiB or of a kind browsers may not show.
bool TakesViewRendition(const models::Files& row);
// The office preview page for the signed content link `view` of file `file_id` (of library `libid`
// when not empty), with the request's "token" and "zd".
std::string OfficePreviewAddress(const router::Context& ctx, const std::string& file_id, const std::string& view,
                                 const std::string& libid = {});

// GET /api/file/view/:fileid[/:name]
void GetFileView(router::Context& ctx);
// GET /api/file/down/:fileid[/:name]
void GetFileDwon(router::Context& ctx);

// ---- signed delivery

// GET /getfile/:fileid[/:name]
void GetAuthFile(router::Context& ctx);
// GET /getlibfile/:fileid[/:name]
void GetAuthLibFile(router::Context& ctx);
// The Content-Type of a delivered local file by its stored extension (compared exactly).
std::string DeliveryContentType(const std::string& extension);

// ---- video transcoding

// GET /videotmp/:fileid/:name
void GetVideoTmp(router::Context& ctx);
// Hands a delivery request over to transcoding (the file is a local video and `q` is set).
void Transcode(router::Context& ctx, const std::string& source, const std::string& file_id,
               const std::string& content_hash, const std::string& q, bool probe);
// Transcoding runs working or waiting for a place now (for tests).
int TranscodesRunning();

}  // namespace dravo::controller::apis::delivery
