#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "files/stores/drivecommon/drivecommon.h"
#include "files/stores/drivecommon/kind.h"
#include "models/share.h"
#include "models/storage.h"

namespace dravo::files::tree {
struct TreeScope;
}

// Replacing the content of an existing file of a personal drive or a team library, shared by the
// text editor's saves and the document server's saves. Content that other rows may name is never changed in place: a local
// file is replaced by renaming a finished temporary file over it, an object store gets a new
// object (or the row is pointed at an object of the drive that already holds the content), and
// a OneDrive item is replaced through Graph.
namespace dravo::controller::apis {

// The new content: held in memory (`text`, when `file` is empty) or lying in a finished
// temporary file `file`, which the save consumes (renamed into place or removed by the caller).
struct NewContent {
  std::string_view text;
  std::string file;
  std::string hash;  // lower-case hexadecimal SHA-1 of every byte
  int64_t size = 0;
};

// Where the entry's content is kept.
struct ContentStore {
  files::stores::drivecommon::StoreKind kind = files::stores::drivecommon::StoreKind::Unknown;
  int64_t ployid = 0;    // the OneDrive policy
  files::stores::drivecommon::DriveInfo info;  // the object store's settings; `path` begins new keys
  int64_t reuse_drive = 0;  // > 0: an object of this drive with the same content is taken instead
  // The entry owns its object (library entries): the content is written over the entry's own key,
  // which the row keeps.
  bool in_place = false;

  // The store of a personal drive (joined with its policy); same-content objects are reused.
  static ContentStore OfDrive(const models::Drive& drive);
  // The store of a library whose entries own their content, from its storage `info` (the policy,
  // or the library's folder on local disk): an OSS policy is known by its name, every other kind
  // by the library's own kind.
  static ContentStore OfLibrary(const models::Library& lib, const files::stores::drivecommon::DriveInfo& info);
};

// The texts in which the savers differ.
struct SaveTexts {
  const char* onedrive_too_large;  // content of kSimpleUploadLimit bytes or more on OneDrive
};

// Whether entry `f` of `drive` may grow to `new_size` bytes: shrinking always may, growing only
// within the drive's free capacity (the rule of the upload start). Database failures throw.
bool FitsCapacity(int64_t uid, const models::Drive& drive, const models::Files& f, int64_t new_size);

// The most bytes entry `f` may hold after a save (its size plus the drive's free capacity).
int64_t CapacityAllowance(int64_t uid, const models::Drive& drive, const models::Files& f);

// Where a save of entry `f` keeps its temporary file: beside the file on local disk (so that it is
// renamed into place), else in the upload folder `tmppath`. Throws HttpError "保存文件失败" when the
// entry's path leads outside the drive.
std::string SaveTempPath(const files::tree::TreeScope& s, const models::Files& f);

// Writes `content` as the new content of `f` (a row of the scope's table) by the store's kind,
// then updates the row (`updatetime`, `content_hash`, `size`, and `object` on the object stores:
// the reused object or the new key, or the entry's own with `in_place`) in the upload's row step,
// which charges the growth to the quota with its check, and sends the "saveeditor" notices. On
// local disk the new content takes its place inside that unit; a refused save changes nothing (a
// new object of it is removed). Throws utils::HttpError with the system's text: "保存文件失败",
// texts.onedrive_too_large, "上传文件错误", the store clients' texts, "其他策略暂不支持", "保存失败",
// "存储空间容量不足".
void SaveEntryContent(const files::tree::TreeScope& s, const ContentStore& store, models::Files f,
                      const NewContent& content, const SaveTexts& texts);

}  // namespace dravo::controller::apis
