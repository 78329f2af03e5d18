// Registration of what a node stored: the report's list is checked whole before any row, then the
// rows go in with the download's `zcstatus` 1 in one transaction that holds the tree's lock.
#include "controller/apis/aria2/nodes/register.h"

#include <ctime>
#include <filesystem>
#include <map>
#include <vector>

#include <nlohmann/json.hpp>

#include "database/database.h"
#include "files/access/drive.h"
#include "files/stores/drivecommon/kind.h"
#include "files/tree/tree.h"
#include "log/logger.h"
#include "utils/error.h"
#include "utils/util.h"

namespace dravo::controller::apis::aria2::nodes::detail {

namespace {

using files::stores::drivecommon::StoreKind;
using nlohmann::json;

// One item of the node's list. `kind` is the value of the JSON field "folder", either "file" or
// "folder".
struct Entry {
  std::string name, kind, object, hash, path;
  int64_t size = 0;
};

// Keeps empty pieces: "a//b/" gives "a", "", "b" and "". The result has at least one element, even
// for an empty string, so the depth computed in Register is never 0.
std::vector<std::string> Split(const std::string& s) {
  std::vector<std::string> out;
  size_t i = 0;
  for (;;) {
    size_t j = s.find('/', i);
    out.push_back(s.substr(i, j == std::string::npos ? std::string::npos : j - i));
    if (j == std::string::npos) return out;
    i = j + 1;
  }
}

// "a//b/./c/" -> "a/b/c", a leading "/" kept.
std::string Clean(const std::string& p) {
  std::string out;
  // Drops empty and "." segments but leaves ".." in place.
  for (const auto& seg : Split(p))
    if (!seg.empty() && seg != ".") out += (out.empty() ? "" : "/") + seg;
  return (!p.empty() && p[0] == '/' ? "/" : "") + out;
}

bool Sha1Form(const std::string& h) {
  return h.size() == 40 && h.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Where the drive keeps what this user stores: an object must lie below it.
std::string ObjectPrefix(const models::Drive& drive, int64_t uid) {
  // Local and OneDrive prefixes end in the user's own folder: a local path "/data/./x" with uid 7
  // gives "/data/x/7/". For other kinds the prefix is the drive's path alone, without the uid.
  const StoreKind k = files::stores::drivecommon::ParseStoreKind(drive.type);
  if (k == StoreKind::Local)
    return std::filesystem::path(drive.path + "/" + std::to_string(uid)).lexically_normal().string() + "/";
  if (k == StoreKind::OneDrive) return Clean(drive.path + "/" + std::to_string(uid)) + "/";
  return drive.path + "/";
}

bool ObjectBelow(const std::string& object, const std::string& prefix) {
  // The prefix ends in "/", so "/data/7/" does not match "/data/70/a". An object equal to the
  // prefix is refused as well, because it names nothing below it.
  if (object.size() <= prefix.size() || object.compare(0, prefix.size(), prefix) != 0) return false;
  for (const auto& seg : Split(object.substr(prefix.size())))
    if (seg == "." || seg == ".." || seg.find('\\') != std::string::npos || seg.find('\0') != std::string::npos)
      return false;
  return true;
}

// Sets `ok` to false on a missing or non-string field and never back to true, so several calls can
// share one flag that is tested once at the end.
std::string Text(const json& o, const char* key, bool& ok) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_string()) {
    ok = false;
    return "";
  }
  return it->get<std::string>();
}

// The entries of the list, or nullopt when any breaks the rules.
std::optional<std::vector<Entry>> Read(const std::string& filelist, const std::string& prefix) {
  // With exceptions turned off, malformed text gives a discarded value, which is not an array and
  // so fails the next test.
  const json list = json::parse(filelist, nullptr, false);
  if (!list.is_array()) {
    DLOG_ERROR("远程下载文件列表无法解析");
    return std::nullopt;
  }
  std::vector<Entry> out;
  for (const auto& o : list) {
    if (!o.is_object()) return std::nullopt;
    bool ok = true;
    Entry e;
    e.kind = Text(o, "folder", ok);
    if (!ok) return std::nullopt;
    // Entries of another kind are skipped before their remaining fields are looked at, so they
    // cannot spoil the list.
    if (e.kind != "file" && e.kind != "folder") continue;  // nothing of ours
    e.name = Text(o, "name", ok);
    e.object = Text(o, "object", ok);
    e.hash = Text(o, "filehash", ok);
    e.path = Text(o, "path", ok);
    auto size = o.find("size");
    if (!ok || size == o.end() || !size->is_number_integer() || size->get<int64_t>() < 0) return std::nullopt;
    e.size = size->get<int64_t>();
    if (!files::tree::AcceptableName(e.name)) return std::nullopt;
    if (e.kind == "file") {
      if (!Sha1Form(e.hash) || !ObjectBelow(e.object, prefix)) return std::nullopt;
    } else if ((!e.hash.empty() && !Sha1Form(e.hash)) || (!e.object.empty() && !ObjectBelow(e.object, prefix))) {
      return std::nullopt;
    }
    out.push_back(std::move(e));
  }
  return out;
}

// Writes the entries inside the caller's transaction. It holds references, so executor and scope
// must outlive it, and one timestamp serves the renames of the whole batch.
class Writer {
 public:
  Writer(database::Executor& db, const files::tree::TreeScope& scope) : db_(db), scope_(scope), now_(std::time(nullptr)) {}

  files::tree::Target Folder(const files::tree::Target& parent, const Entry& e) {
    models::Files f = files::tree::NewFileRow(files::tree::NewFileId(), parent.id, parent, e.name);
    f.type = "folder";
    f.file_extension.clear();
    f.category.clear();
    Place(f, parent);
    f.object = e.object;
    files::tree::InsertEntry(db_, scope_, f);
    // Returns the path after a possible rename, so that the children are placed under the name the
    // folder really got.
    return {f.file_id, f.deep, f.path};
  }

  void File(const files::tree::Target& parent, const Entry& e) {
    models::Files f = files::tree::NewFileRow(files::tree::NewFileId(), parent.id, parent, e.name);
    Place(f, parent);
    f.content_hash = e.hash;
    f.content_hash_name = "sha1";
    f.content_type = utils::GetContentType(f.file_extension);
    f.size = e.size;
    f.object = e.object;
    f.labels = "";
    files::tree::InsertEntry(db_, scope_, f);
  }

 private:
  // A clash gets the timestamp rename ("_2", "_3", ... after it within one second).
  void Place(models::Files& f, const files::tree::Target& parent) {
    // The name must be settled before the path, which is built from it, and both before the row is
    // inserted.
    f.name = files::tree::ClashFreeName(db_, scope_, parent.id, f, now_);
    f.path = parent.path + "/" + f.name;
  }

  database::Executor& db_;
  const files::tree::TreeScope& scope_;
  std::time_t now_;
};

}  // namespace

// Drive and list are checked before the transaction opens, so a list that breaks the rules takes
// no lock and changes no row.
Registration Register(const models::Download& row, const std::string& parent, const std::string& filelist) {
  auto drive = files::access::LoadDrive(row.uid, row.driveid);
  if (!drive) {
    DLOG_ERROR("远程下载登记失败: 网盘不存在");
    return Registration::Failed;
  }
  auto entries = Read(filelist, ObjectPrefix(*drive, row.uid));
  if (!entries) {
    DLOG_ERROR("远程下载文件列表不合规, 下载 " + std::to_string(row.id));
    return Registration::Broken;
  }
  const auto scope = files::tree::TreeScope::Personal(row.uid, *drive);
  try {
    database::Transaction tx(database::GetDB());
    // Under the tree's lock, taken before anything is read: the target folder and the free names
    // the rows take stay so until the commit, and the quota is charged with each row.
    files::tree::LockTree(tx, scope);
    // This update is the gate against registering twice: a repeated report finds `zcstatus`
    // already 1, affects no row and returns before any file is written. A download row that is
    // gone ends the same way.
    if (tx.Exec("update dravo_download set zcstatus=1 where id=? and aid=? and zcstatus<>1", row.id, row.aid)
            .affected == 0)
      return Registration::Already;
    files::tree::Target top;
    if (auto t = files::tree::LiveFolder(tx, scope, row.pfileid.empty() ? "root" : row.pfileid)) top = *t;
    Writer w(tx, scope);
    // A lone file goes straight into the target folder, whatever its `path` says.
    if (entries->size() == 1 && entries->front().kind == "file") {
      w.File(top, entries->front());
    } else {
      // Maps a depth to the folder last written there. With the parent prefix removed, folder "a"
      // has depth 1 and becomes levels[1]; file "a/x" has depth 2 and goes into levels[1]. A
      // folder must therefore come before its contents in the list; an entry whose level is
      // missing lands in the target folder.
      std::map<size_t, files::tree::Target> levels{{0, top}};
      for (const auto& e : *entries) {
        const std::string rel = files::tree::ReplacePrefix(e.path, parent + "/", "");
        const size_t depth = Split(rel).size();
        auto it = levels.find(depth - 1);
        const files::tree::Target& at = it == levels.end() ? top : it->second;
        if (e.kind == "folder") {
          levels[depth] = w.Folder(at, e);
        } else {
          w.File(at, e);
        }
      }
    }
    // The new `zcstatus` and the file rows become visible together. An exception before this point
    // leads to Failed, which Apply does not acknowledge.
    tx.Commit();
    return Registration::Registered;
  } catch (const utils::HttpError& e) {
    DLOG_ERROR("新建文件失败: " + e.msg + " " + e.detail);
  } catch (const database::DatabaseError& e) {
    DLOG_ERROR(std::string("新建文件失败: ") + e.what());
  }
  return Registration::Failed;
}

}  // namespace dravo::controller::apis::aria2::nodes::detail
