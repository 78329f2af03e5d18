#pragma once

#include <ctime>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "files/stores/drivecommon/drivecommon.h"
#include "files/stores/drivecommon/kind.h"
#include "files/upload/session.h"
#include "files/upload/state.h"

// The start of an upload after the caller's checks (the target is the caller's, the name free,
// the capacity enough, no same-content file to take): the hand-off by the drive's storage kind.
// Callers add their own rows and notices; the answer is the same for every caller.
namespace dravo::files::upload {

// The upload being started.
struct StartTarget {
  UploadState state;                   // who uploads where: userid, driveid (or libid), pfileid
  files::stores::drivecommon::DriveInfo drive;  // the drive joined with its policy; `path` begins new keys
  std::string fileid;                  // the id the new entry will take (unused on local disk)
  std::string name;
  std::string filesize;                // decimal text, as declared
  std::string hash;                    // the declared content hash (local staging is keyed by it)
  std::string staging_owner;           // local disk: DriveOwner or LibraryOwner
  // Where the content goes on a store when the tree keeps it at its entry's path (the object key;
  // Upyun: the save path in its escaped form); empty: a new dated key below `drive.path`.
  std::string key;
};

// What the hand-off needs from its caller's site.
struct StartSite {
  std::string (*tmp_root)() = nullptr;  // local disk: the staging root, read when needed
  SessionOpener onedrive;               // OneDrive: opens the session of an item path
  std::string onedrive_path;            // OneDrive: the item path of the new file
  std::string base_url;                 // OneDrive: the site's base address for the finish address
  bool onedrive_session_always = false;  // OneDrive: a session whatever the size (an overwrite)
};

// The kind word of the replies ("drivetype"): the S3 API kinds answer "s3".
std::string ReplyKind(files::stores::drivecommon::StoreKind kind);

// Whether an upload can start on a drive of this kind.
bool UploadableKind(files::stores::drivecommon::StoreKind kind);

// Starts the upload by the drive's kind and returns the answer (status 2):
// - local disk: the staging folder is made (or found) and its chunks listed ("chunkList");
// - OSS, OBS and the S3 API kinds: a multipart upload with one presigned address per part;
// - Upyun: the browser's form ("upyunconf");
// - OneDrive: a Graph upload session, or the answer that a small file goes through the server.
// The state is recorded under `fileid` where the content goes straight to a store. UploadError
// with the system's text for every refusal ("创建tmp文件夹失败", "添加TEMP文件夹失败", the store
// kind's texts, "策略错误" for a kind outside UploadableKind).
nlohmann::json StartHandOff(const StartTarget& target, const StartSite& site, std::time_t now);

}  // namespace dravo::files::upload
