#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace dravo::hub {

class ClientManager;
struct Synclist;

// Where a changed entry lives: a personal drive or a team library.
struct SyncScope {
  bool library = false;
  int64_t id = 0;  // the drive's id, or the library's id
  static SyncScope Drive(int64_t driveid) { return {false, driveid}; }
  static SyncScope Library(int64_t libid) { return {true, libid}; }
};

// The changed entry of a "filesync" notice.
struct FileSyncEntry {
  std::string type;  // "file" or "folder"
  std::string file_id;
  std::string name;
  std::string content_hash;
  int64_t size = 0;
  std::string path;     // the entry's path in its drive or library; matched against sync folders
  std::string newpath;  // the new path, sent with "rename"
  // When set, "size" is sent as this text rather than as the number (the upload completion
  // passes on the client's own text).
  std::optional<std::string> size_text;
};

// The "message" values of a "filesync" notice.
inline constexpr const char* kFileSyncDownload = "download";
inline constexpr const char* kFileSyncDelete = "delete";
inline constexpr const char* kFileSyncRename = "rename";
inline constexpr const char* kFileSyncSaveEditor = "saveeditor";

// True when `path` is the sync folder `folderpath` itself or lies below it. Whole path segments
// are compared: "/docs" covers "/docs" and "/docs/a.txt" but not "/docs2/a.txt". A trailing "/"
// of the folder is ignored; the empty folder and "/" cover everything.
bool SyncFolderCovers(std::string_view folderpath, std::string_view path);

// True when the sync folder belongs to the scope ("myfile" with the drive's id, "library" with the
// library's id) and covers the path.
bool SyncEntryMatches(const Synclist& s, const SyncScope& scope, std::string_view path);

// The "filesync" frame for one matching sync folder.
std::string FileSyncFrame(const std::string& message, const FileSyncEntry& entry, const Synclist& folder,
                          const SyncScope& scope);

// Hands every connection of the acting user one "filesync" frame for each of its sync folders that
// matches the changed entry. Returns the number of frames handed over (here; in cluster mode the
// other servers match the notice against their own connections' folders).
size_t SendFileSync(ClientManager& hub, const std::string& userid, const SyncScope& scope,
                    const std::string& message, const FileSyncEntry& entry);
// The same for this server's connections only.
size_t SendFileSyncHere(ClientManager& hub, const std::string& userid, const SyncScope& scope,
                        const std::string& message, const FileSyncEntry& entry);
// The same through the process's hub.
size_t SendFileSync(const std::string& userid, const SyncScope& scope, const std::string& message,
                    const FileSyncEntry& entry);

}  // namespace dravo::hub
