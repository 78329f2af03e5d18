#include "files/tree/copy.h"

#include <algorithm>
#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <tuple>
#include <utility>

#include "database/held.h"
#include "database/unit.h"
#include "drive/onedrive/client.h"
#include "drive/request/context.h"
#include "files/tree/content.h"
#include "files/tree/hold.h"
#include "files/tree/onedrive.h"
#include "files/tree/place.h"
#include "log/logger.h"
#include "utils/error.h"
#include "utils/paths.h"

namespace dravo::files::tree {

using utils::HttpError;

namespace {

// How often a copy whose sources changed while it prepared them is prepared again.
constexpr int kCopyAttempts = 3;

// One entry of a copy as read: its row, the item whose copy holds its copy (-1: one of the
// entries given, which goes into the target), the entry given it belongs to, and its path below
// that entry ("" for the entry itself, "/sub/b.txt" below it).
struct Item {
  models::Files row;
  int parent = -1;
  size_t top = 0;
  std::string rel;
};

// What a copy reads of its sources, parents before their children, and the bytes it adds.
struct Snapshot {
  std::vector<Item> items;
  int64_t bytes = 0;
};

// The entries given, each still live at the path the caller read, and with `deep` everything live
// below them. nullopt when an entry is gone or moved.
std::optional<Snapshot> ReadSources(database::Executor& db, const std::vector<CopySource>& from, bool deep) {
  Snapshot snap;
  for (size_t k = 0; k < from.size(); ++k) {
    const auto& src = from[k];
    auto row = GetEntry(db, src.tree, src.entry.file_id, 1);
    if (!row || row->path != src.entry.path) return std::nullopt;
    const bool folder = row->type == "folder";
    snap.items.push_back({std::move(*row), -1, k, ""});
    if (!folder || !deep) continue;
    std::map<std::string, int> index{{snap.items.back().row.file_id, static_cast<int>(snap.items.size()) - 1}};
    WalkSubtree(db, src.tree, src.entry.file_id, [&](const models::Files& c) {
      const auto parent = index.find(c.p_file_id);
      if (c.status != 1 || parent == index.end()) return;
      Item item{c, parent->second, k, snap.items[static_cast<size_t>(parent->second)].rel + "/" + c.name};
      snap.items.push_back(std::move(item));
      if (c.type == "folder") index[c.file_id] = static_cast<int>(snap.items.size()) - 1;
    });
  }
  for (const auto& i : snap.items)
    if (i.row.type == "file") snap.bytes += i.row.size;
  return snap;
}

// Two reads of the same sources hold the same entries with the same content at the same places.
bool Same(const Snapshot& a, const Snapshot& b) {
  if (a.items.size() != b.items.size()) return false;
  using Key =
      std::tuple<size_t, std::string, int64_t, std::string, std::string, int64_t, std::string, int64_t, std::string>;
  auto keys = [](const Snapshot& s) {
    std::vector<Key> out;
    for (const auto& i : s.items)
      out.emplace_back(i.top, i.rel, i.row.id, i.row.file_id, i.row.type, i.row.size, i.row.content_hash,
                       i.row.updatetime, i.row.object);
    std::sort(out.begin(), out.end());
    return out;
  };
  return keys(a) == keys(b);
}

// The name an item is prepared under in the scratch folder.
std::string PreparedName(const Item& i) { return std::to_string(i.top) + i.rel; }

// Copies the content of every item into the scratch folder (folders made, files copied), in
// order. The first failure's text ("" when all were copied): the unit decides under the lock
// whether its source had changed meanwhile or its content is missing.
std::string PrepareLocal(Prepared& prep, const std::vector<CopySource>& from, const Snapshot& snap) {
  const std::string& root = prep.place().root;
  for (const auto& i : snap.items) {
    const std::string at = prep.Rel(PreparedName(i));
    if (i.row.type == "folder") {
      if (auto err = utils::MkdirBeneath(root, at)) return *err;
      continue;
    }
    const TreeScope& src = from[i.top].tree;
    if (!src.Local()) return "the source tree " + std::to_string(src.owner) + " is not on local disk";
    if (auto err = CopyFileBeneath(src.root, i.row.path, root, at)) return *err;
    CrashPoint("copy.copied");
  }
  CrashPoint("staging.filled");
  return "";
}

std::string ParentOf(const std::string& p) { return p.substr(0, p.rfind('/')); }

// The trees a copy locks: the target's and every source's, once each, personal drives first.
std::vector<TreeScope> TreesOf(const TreeScope& s, const std::vector<CopySource>& from) {
  std::vector<TreeScope> out{s};
  std::set<std::pair<int, int64_t>> seen{{s.table == Table::Files ? 0 : 1, s.owner}};
  for (const auto& f : from)
    if (seen.insert({f.tree.table == Table::Files ? 0 : 1, f.tree.owner}).second) out.push_back(f.tree);
  std::sort(out.begin(), out.end(), [](const TreeScope& a, const TreeScope& b) {
    return std::make_pair(a.table == Table::Files ? 0 : 1, a.owner) <
           std::make_pair(b.table == Table::Files ? 0 : 1, b.owner);
  });
  return out;
}

}  // namespace

std::vector<models::Files> CopyEntries(const TreeScope& s, const files::stores::drivecommon::DriveInfo& store,
                                       const std::vector<CopySource>& from, const std::string& into,
                                       const CopyOptions& o) {
  Gate("unit");
  if (from.empty()) return {};
  const CopyRefusals& m = o.msgs;
  if (s.StoreKeys()) throw HttpError(m.failed, "copies into a tree keyed by path are not made here");
  std::unique_ptr<drive::onedrive::Client> onedrive;
  if (s.OneDrive()) {
    onedrive = OneDriveClient(store.ployid);
    // A refresh writes the policy row: done before the transaction. A credential that cannot be
    // had fails the first Graph request.
    try {
      onedrive->UpdateCredential(drive::request::Context());
    } catch (const std::exception& e) {
      DLOG_ERROR(std::string("OneDrive 凭据获取失败: ") + e.what());
    }
  }
  const std::vector<TreeScope> trees = TreesOf(s, from);
  std::vector<TreeScope> sources;
  for (const auto& f : from) sources.push_back(f.tree);
  const drive::request::Context ctx;

  for (int attempt = 1;; ++attempt) {
    // Local disk: the bytes first, before the target is held. The sources are held while their
    // rows are read, so that what their rows say is what their disk holds.
    std::optional<Snapshot> before;
    std::optional<Prepared> prep;
    std::string unprepared;
    if (s.Local()) {
      {
        TreeHold held(sources);
        database::InTransaction(held.db(), {m.failed, m.failed, m.failed, database::TxMode::Snapshot},
                                [&](database::Transaction& tx) {
                                  before = database::OrFail(m.failed, [&] { return ReadSources(tx, from, o.deep); });
                                });
      }
      if (!before) throw HttpError(utils::Refusal::kConflict, m.gone, "an entry to copy is gone or has moved");
      prep.emplace(s, m.failed);
      unprepared = PrepareLocal(*prep, from, *before);
    }

    bool changed = false;
    std::vector<models::Files> made;
    std::vector<Notice> notices;
    Journal steps(s.root);
    {
      TreeHold hold(trees);
      // A unit MariaDB ends for a deadlock or a lock wait runs again, on the same hold.
      database::RetryContended([&] {
        changed = false;
        made.clear();
        notices.clear();
        steps = Journal(s.root);
        if (prep) prep->Begin();
        database::InTransaction(hold.db(), {m.failed, m.failed, m.failed}, [&](database::Transaction& tx) {
          // Under the locks of every tree: the sources as they are now, in one snapshot.
          auto now_snap = database::OrFail(m.failed, [&] {
            for (const auto& t : trees) LockTree(tx, t);
            return ReadSources(tx, from, o.deep);
          });
          if (!now_snap || (before && !Same(*before, *now_snap))) {
            if (!before) throw HttpError(utils::Refusal::kConflict, m.gone, "an entry to copy is gone or has moved");
            changed = true;  // prepared again
            return false;
          }
          const Snapshot& snap = *now_snap;
          if (!unprepared.empty()) throw HttpError(m.content, unprepared);
          // One room check for every byte the copy adds, before anything is written.
          if (snap.bytes > 0) database::OrFail(m.failed, [&] { RequireRoom(tx, s, snap.bytes, snap.bytes); });
          const auto target = database::OrFail(m.failed, [&] { return LiveFolder(tx, s, into); });
          if (!target) throw HttpError(utils::Refusal::kConflict, m.target, "no live folder " + into);
          const std::time_t now = std::time(nullptr);
          std::vector<Target> placed(snap.items.size());
          for (size_t n = 0; n < snap.items.size(); ++n) {
            const Item& i = snap.items[n];
            const bool top = i.parent < 0;
            const Target& parent = top ? *target : placed[static_cast<size_t>(i.parent)];
            std::string name = i.row.name;
            if (top && o.name.empty()) {
              name = database::OrFail(m.failed, [&] { return ClashFreeName(tx, s, parent.id, i.row, now); });
            } else if (top) {
              name = o.name;
              if (database::OrFail(m.failed, [&] { return NameTaken(tx, s, parent.id, name); }))
                throw HttpError(utils::Refusal::kNameTaken, m.taken, "the name " + name + " is taken");
            }
            CheckEntryName(name);
            models::Files c = NewFileRow(NewFileId(m.failed), parent.id, parent, name);
            CopyContentFields(c, i.row);
            c.object = i.row.object;
            if (top && s.Local()) {
              // The prepared copy moves in as one rename; nothing in its way on disk is replaced.
              if ((parent.id != "root" && !prep->IsFolder(parent.path)) || !prep->Beneath(c.path))
                throw HttpError(utils::Refusal::kConflict, m.no_folder, s.ContentPath(parent.path) + ": no such folder");
              if (prep->Exists(c.path)) throw HttpError(utils::Refusal::kNameTaken, m.in_way, s.ContentPath(c.path) + ": taken on disk");
              // A place the disk cannot keep, for the copy or anything below it, is refused first.
              const std::string* deepest = &i.rel;
              for (const auto& j : snap.items)
                if (j.top == i.top && j.rel.size() > deepest->size()) deepest = &j.rel;
              CheckPathLength(s, c.path + *deepest);
              prep->Move(PreparedName(i), c.path);
            }
            if (onedrive) {
              // Folders are made so that the files copied below them have their parent.
              const std::string at = s.ContentPath(c.path);
              try {
                if (c.type == "folder") {
                  onedrive->CreateFolder(ctx, ParentOf(at), name);
                  c.object = o.folder_items ? at : std::string();
                } else {
                  // Graph finishes the copy after the answer.
                  onedrive->CopyItem(ctx, i.row.object, ParentOf(at), name);
                  c.object = at;
                }
              } catch (const std::exception& e) {
                throw HttpError(m.content, e.what());
              }
            }
            // The room was checked for the whole copy above.
            c.id = database::OrFail(m.failed, [&] { return InsertEntry(tx, s, c, false); });
            if (c.type == "folder") placed[n] = Target{c.file_id, c.deep, c.path};
            if (top || o.notify_each) notices.push_back({hub::kFileSyncDownload, SyncEntry(c, c.path)});
            made.push_back(std::move(c));
          }
          database::OrFail(m.failed, [&] {
            if (prep) {
              prep->Record(tx);
            } else {
              steps.Record(tx);
            }
          });
          return true;
        });
      });
      if (!changed) {
        // After the commit, still holding the trees: the copies move into place.
        if (auto err = prep ? prep->Finish(hold.db()) : steps.Finish(hold.db())) throw HttpError(m.content, *err);
      }
    }
    if (changed) {
      if (attempt >= kCopyAttempts) throw HttpError(utils::Refusal::kConflict, m.gone, "the entries to copy kept changing");
      continue;
    }
    SendNotices(s, notices);
    return made;
  }
}

}  // namespace dravo::files::tree
