#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include <nlohmann/json_fwd.hpp>

// Types shared by every storage driver and its callers: the rendition request and the three
// common driver errors.
namespace dravo::files::stores::drivecommon {

// The columns of a file-tree row (dravo_files / dravo_libfiles) that drivers and thumbnail makers
// read. Field names equal the column names, so this can give way to the shared record.
struct FileInfo {
  std::string file_id;
  std::string name;
  std::int64_t size = 0;
  std::string object;     // the object key on object stores
  std::string thumbnail;  // storage path of the "thumb" rendition, "unsupport", or empty
  std::string url;        // storage path of the "view" rendition, "unsupport", or empty
};

// The columns of a drive joined with its storage policy that the drivers read. Field names equal
// the column names, so this can give way to the shared record.
struct DriveInfo {
  std::string type;  // the storage kind: "local", "s3", "cos", "obs", "oss", "qiniu", "upyun", "onedrive"
  std::int64_t ployid = 0;
  // The policy's storage folder; for local drives every path handed to the driver lies beneath it
  // (libraries pass their own base folder here).
  std::string path;
  std::string region;
  std::string endpoint;
  std::string accesskeyid;
  std::string accesskeysecret;
  std::string bucket;
  std::int64_t forcepathstyle = 0;  // 1: path-style addressing
  std::int64_t disablessl = 0;      // 1: plain HTTP
  std::string domain;
  std::string alc;  // "public": links carry no signature
  std::int64_t thumb = 0;
};

// Copies the columns the drivers read out of the shared records (models::Drive, models::Files or
// any record with those column names), for callers holding a row.
template <class DriveRecord>
DriveInfo ToDriveInfo(const DriveRecord& d) {
  DriveInfo out;
  out.type = d.type;
  out.ployid = d.ployid;
  out.path = d.path;
  out.region = d.region;
  out.endpoint = d.endpoint;
  out.accesskeyid = d.accesskeyid;
  out.accesskeysecret = d.accesskeysecret;
  out.bucket = d.bucket;
  out.forcepathstyle = d.forcepathstyle;
  out.disablessl = d.disablessl;
  out.domain = d.domain;
  out.alc = d.alc;
  out.thumb = d.thumb;
  return out;
}

template <class FilesRecord>
FileInfo ToFileInfo(const FilesRecord& f) {
  FileInfo out;
  out.file_id = f.file_id;
  out.name = f.name;
  out.size = f.size;
  out.object = f.object;
  out.thumbnail = f.thumbnail;
  out.url = f.url;
  return out;
}

struct ThumbSize {
  int Width = 0;   // "width"
  int Height = 0;  // "height"
};

// A rendition request for one file.
struct ThumbFields {
  std::string Type;  // "type": "file", "libfile" (or "chat" for the thumbnail makers)
  ThumbSize Size;    // "size": 300x300 for "thumb", 1200x1200 for "view"
  FileInfo Info;     // "info": the entry itself
  std::string Leixing;  // "leixing": "thumb" or "view"
};
void to_json(nlohmann::json& j, const ThumbSize& s);
void from_json(const nlohmann::json& j, ThumbSize& s);

// Base of every driver failure; other failures arrive as std::exception with their text.
class DriverError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// The rendition or the content asked for is not there (yet); the caller may make the rendition.
class ErrNotExist : public DriverError {
 public:
  ErrNotExist() : DriverError("not exist") {}
};
// This store cannot make or serve the rendition itself.
class ErrUnsupport : public DriverError {
 public:
  ErrUnsupport() : DriverError("unsupport") {}
};
// No rendition is to be made (the entry is marked "unsupport", or the kind is not thumb/view).
class ErrThumbDisabled : public DriverError {
 public:
  ErrThumbDisabled() : DriverError("thumb disabled") {}
};

}  // namespace dravo::files::stores::drivecommon
