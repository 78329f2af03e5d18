/*
 * Turns one change to a file or folder into "filesync" frames for the acting user's connections,
 * one frame per matching sync folder. SendFileSync first serves the connections of this process,
 * then relays the same notice through the hub. Matching runs before encoding, so a frame is built
 * only for a folder that covers the entry's path.
 */
#include "hub/filesync.h"

#include <chrono>

#include <nlohmann/json.hpp>

#include "hub/hub.h"

namespace dravo::hub {

bool SyncFolderCovers(std::string_view folderpath, std::string_view path) {
  while (!folderpath.empty() && folderpath.back() == '/') folderpath.remove_suffix(1);
  if (folderpath.empty()) return true;
  if (path.size() < folderpath.size() || path.compare(0, folderpath.size(), folderpath) != 0) return false;
  // The size check above keeps this index in range: folder "/a/" is trimmed to "/a", and for path
  // "/ab" index 2 holds 'b', so it is not covered.
  return path.size() == folderpath.size() || path[folderpath.size()] == '/';
}

bool SyncEntryMatches(const Synclist& s, const SyncScope& scope, std::string_view path) {
  const bool in_scope = scope.library ? (s.Leixing == "library" && s.Libid == scope.id)
                                      : (s.Leixing == "myfile" && s.Driveid == scope.id);
  return in_scope && SyncFolderCovers(s.Folderpath, path);
}

std::string FileSyncFrame(const std::string& message, const FileSyncEntry& entry, const Synclist& folder,
                          const SyncScope& scope) {
  nlohmann::json data = {{"type", entry.type},
                         {"file_id", entry.file_id},
                         {"name", entry.name},
                         {"content_hash", entry.content_hash},
                         {"size", entry.size},
                         {"path", entry.path},
                         {"localpath", folder.Localpath},
                         {"syncfolderid", folder.Folderid},
                         {"folderpath", folder.Folderpath}};
  // Replaces the number set above, so "size" then travels as a JSON string.
  if (entry.size_text) data["size"] = *entry.size_text;
  if (message == kFileSyncRename) data["newpath"] = entry.newpath;
  if (scope.library) data["libid"] = scope.id;
  Message m;
  m.Type = "filesync";
  m.Msg = message;
  m.Addtime =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return EncodeMessage(m, data);
}

size_t SendFileSync(ClientManager& hub, const std::string& userid, const SyncScope& scope,
                    const std::string& message, const FileSyncEntry& entry) {
  // The count is taken from the local pass alone; the relay adds nothing to it.
  const size_t sent = SendFileSyncHere(hub, userid, scope, message, entry);
  hub.RelayFileSync(userid, scope, message, entry);
  return sent;
}

size_t SendFileSyncHere(ClientManager& hub, const std::string& userid, const SyncScope& scope,
                        const std::string& message, const FileSyncEntry& entry) {
  size_t sent = 0;
  for (const auto& uc : hub.GetUserClients(userid)) {
    for (const auto& folder : uc.Synclist) {
      // A rename is matched on the old path, since newpath plays no part here.
      if (!SyncEntryMatches(folder, scope, entry.path)) continue;
      // Encoded per folder because localpath, syncfolderid and folderpath differ: with "/docs" and
      // "/docs/a" both synced, a change to "/docs/a/x.txt" sends two frames.
      hub.SendToClient(uc.Conn, MakeFrame(FileSyncFrame(message, entry, folder, scope)));
      ++sent;
    }
  }
  return sent;
}

size_t SendFileSync(const std::string& userid, const SyncScope& scope, const std::string& message,
                    const FileSyncEntry& entry) {
  return SendFileSync(Manager(), userid, scope, message, entry);
}

}  // namespace dravo::hub
