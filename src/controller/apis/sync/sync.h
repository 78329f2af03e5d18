#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace dravo::router {
class Context;
}

// The desktop sync client's routes (POST, user token): it names every entry by a sync root (a
// folder's file id, "root" for the top) and a path below it, and keeps a personal drive or a local
// team library in step with a local folder. None of them sends a "filesync" notice: the client
// that changed the tree already knows.
namespace dravo::controller::apis::sync {

// The JSON body of the sync routes. Ids and sizes are JSON numbers and texts are texts: a value
// of another type (a number sent as text) does not bind. Absent keys and null keep the zero value.
struct CommonSyncReq {
  std::string filehash;
  int64_t filesize = 0;
  std::string folderid, folderpath;
  int64_t driveid = 0, libid = 0;
  std::string truepath, filetype, filename, pfileid, extension, fileid, uploadid;
  // The uploaded parts of a store upload, as sent: objects with "etag" (text) and "part_number"
  // (number). Null when absent.
  nlohmann::json partlist;
};

// Reads the body into the record; a body that does not bind answers HTTP 400 with `refusal`.
CommonSyncReq BindSyncReq(router::Context& c, const char* refusal);

// The right every sync route asks first: "canfilesync", else "您没有文件同步权限".
void RequireSyncRight(int64_t uid);

// Personal drives (drive.cpp).
void CreateSyncFolder(router::Context& c);        // /api/sync/createfolder
void CreateSyncFile(router::Context& c);          // /api/sync/createfile
void UploadSyncFileChunk(router::Context& c);     // /api/sync/uploadfilechunk (multipart form)
void ComplateSyncFileUpload(router::Context& c);  // /api/sync/complatefileupload
void DeleteSyncFiles(router::Context& c);         // /api/sync/deletefile

// Local team libraries (library.cpp), behind the library rights as well.
void CreateSyncLibFolder(router::Context& c);        // /api/sync/createlibfolder
void CreateSyncLibFile(router::Context& c);          // /api/sync/createlibfile
void UploadSyncLibFileChunk(router::Context& c);     // /api/sync/uploadlibfilechunk (multipart form)
void ComplateSyncLibFileUpload(router::Context& c);  // /api/sync/complatelibfileupload
void DeleteSyncLibFiles(router::Context& c);         // /api/sync/deletelibfile

}  // namespace dravo::controller::apis::sync
