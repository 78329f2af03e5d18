#pragma once

#include <optional>
#include <string>

#include "drive/s3/client.h"

namespace dravo::files::upload {

// The state of an upload whose content goes straight to a store (object stores, Upyun, OneDrive
// sessions), kept under "cacheupload_" + the upload's file id for kUploadLifetimeSeconds. The start
// writes it once; the completion (or the OneDrive finish) reads it, checks that it belongs to the
// caller, and removes it once the row is written.
//
// Two shapes: multipart (object stores: `mult` set) and direct (Upyun, OneDrive: `filename`,
// `filesize`, `savepath`). Both record who started the upload and where it goes, so a completion
// is refused for another user or drive.
struct UploadState {
  std::string userid;   // the uploading user, decimal text
  std::string driveid;  // the drive the file goes into, decimal text
  std::string libid;    // library uploads only; empty for every other caller
  std::string kind;     // the drive's storage kind at the start: "oss", "s3", "cos", "upyun", ...
  std::string pfileid;  // the parent folder's file id as the start received it

  std::optional<drive::s3::MultipartUpload> mult;  // the store's multipart upload (bucket, key, id)

  std::string filename;
  std::string filesize;  // decimal text
  std::string savepath;  // Upyun: the dated key as the browser sent it; OneDrive: the item path

  bool Multipart() const { return mult.has_value(); }
  bool Direct() const { return !mult.has_value(); }

  // True when the upload was started by `userid` for `driveid` (and library `libid`; personal
  // uploads have none).
  bool BelongsTo(const std::string& uid, const std::string& drive, const std::string& lib = {}) const {
    return !userid.empty() && userid == uid && driveid == drive && libid == lib;
  }

  // Stores the state under the key of `fileid` for kUploadLifetimeSeconds; throws
  // drive::cache::Unavailable when the cache store cannot take it (the server's failure).
  void Save(const std::string& fileid) const;
  // The state of `fileid`, or nullopt when it is missing, expired or unreadable.
  static std::optional<UploadState> Load(const std::string& fileid);
  // Removes the state of `fileid`; false when there was none.
  static bool Remove(const std::string& fileid);
  // Loads and removes in one: only the caller whose removal succeeds gets the state, so two
  // requests racing for one state never both proceed.
  static std::optional<UploadState> Take(const std::string& fileid);

  static std::string Key(const std::string& fileid) { return "cacheupload_" + fileid; }
};

}  // namespace dravo::files::upload
