#include "files/tree/journal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <ctime>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "log/logger.h"
#include "utils/paths.h"
#include "utils/unique_fd.h"

namespace dravo::files::tree {

namespace {

constexpr const char* kRename = "rename";
constexpr const char* kRemove = "remove";
constexpr const char* kMkdir = "mkdir";

bool ExistsBeneath(const std::string& root, std::string_view rel) {
  const int fd = utils::OpenBeneath(root, rel, O_PATH | O_NOFOLLOW);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

bool Below(std::string_view path, std::string_view prefix) {
  return path == prefix || (path.size() > prefix.size() && path.compare(0, prefix.size(), prefix) == 0 &&
                            path[prefix.size()] == '/');
}

// The digest that named a server before its id was kept in the program folder: a program folder
// that has no id yet keeps signing as it did, so the steps it recorded stay its own.
std::string LegacyServerId() {
  char host[HOST_NAME_MAX + 1] = {};
  if (::gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  std::error_code ec;
  const auto folder = std::filesystem::weakly_canonical(utils::ExePath(""), ec);
  return utils::Sha1(std::string(host) + '\n' + (ec ? utils::ExePath("").string() : folder.string()));
}

// The id kept in "data/serverid" of the program folder, written at the first start. It survives
// a new host name (a re-created container, a moved machine). A folder that cannot keep one signs
// with the digest of host name and folder, as before.
std::string ComputeServerId() {
  const auto file = utils::ExePath("data/serverid");
  auto read = [&]() -> std::string {
    std::string id;
    if (std::FILE* f = std::fopen(file.c_str(), "rb")) {
      char buf[128];
      const size_t n = std::fread(buf, 1, sizeof buf, f);
      std::fclose(f);
      id.assign(buf, n);
      while (!id.empty() && (id.back() == '\n' || id.back() == '\r' || id.back() == ' ')) id.pop_back();
    }
    return id.size() == 40 && id.find_first_not_of("0123456789abcdef") == std::string::npos ? id : "";
  };
  if (auto id = read(); !id.empty()) return id;
  const std::string id = LegacyServerId();
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  // Written beside and linked into place, so two processes starting at once agree on one id.
  const auto tmp = file.string() + "." + utils::GetRandomString(8);
  bool written = false;
  if (std::FILE* f = std::fopen(tmp.c_str(), "wb")) {
    written = std::fwrite(id.data(), 1, id.size(), f) == id.size();
    written = std::fflush(f) == 0 && ::fsync(::fileno(f)) == 0 && written;
    std::fclose(f);
  }
  if (written && ::link(tmp.c_str(), file.c_str()) != 0 && errno != EEXIST) written = false;
  std::filesystem::remove(tmp, ec);
  if (auto kept = read(); !kept.empty()) return kept;
  DLOG_WARNING("无法保存服务器标识: " + file.string());
  return id;
}

// Deletes the rows of one batch by their ids. The ids are found by a plain read, which locks
// nothing: a delete by batch would take gap locks of the batch index on MariaDB, which hold off
// the journal inserts of every other unit (of every drive) until this one commits. Each row goes
// by its key alone (a batch holds a few): a list of ids on a small table is read whole by
// MariaDB's planner.
void DeleteBatch(database::Executor& db, const std::string& batch) {
  std::vector<int64_t> ids;
  for (const auto& r : db.Query("select id from dravo_journal where batch=?", batch)) ids.push_back(r.Int("id"));
  for (const int64_t id : ids) db.Exec("delete from dravo_journal where id=?", id);
}

std::string NewBatch() {
  return std::to_string(std::time(nullptr)) + "-" + utils::GetRandomString(16);
}

bool IsFolder(const std::string& root, std::string_view rel) {
  const int fd = utils::OpenBeneath(root, rel, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

std::vector<std::string> Children(const std::string& root, std::string_view rel) {
  std::vector<std::string> out;
  const int fd = utils::OpenBeneath(root, rel, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (fd < 0) return out;
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    ::close(fd);
    return out;
  }
  while (const dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") out.push_back(name);
  }
  ::closedir(dir);
  return out;
}

// A rename that finds both its source and its destination: the rows already name the
// destination (the unit committed), so what lies there is the rows' content and stays. A folder
// takes in what only the source holds, entry by entry; every other source entry is an old copy
// that no row names any more and goes.
utils::Error Settle(const std::string& root, const std::string& src, const std::string& dst) {
  DLOG_WARNING("rename " + root + "/" + src + " -> " + dst + ": both exist, the destination is kept");
  if (IsFolder(root, src) && IsFolder(root, dst)) {
    for (const auto& name : Children(root, src)) {
      const std::string from = src + "/" + name, to = dst + "/" + name;
      auto err = ExistsBeneath(root, to) ? Settle(root, from, to) : utils::RenameBeneath(root, from, to);
      if (err) return err;
    }
  }
  return utils::RemoveAllBeneath(root, src);
}

// True when `src` and the folder that takes `dst` lie on different file systems, where no rename
// reaches.
bool AcrossFileSystems(const std::string& root, const std::string& src, const std::string& dst) {
  const auto slash = dst.rfind('/');
  const utils::UniqueFd a(utils::OpenBeneath(root, src, O_PATH | O_NOFOLLOW));
  const utils::UniqueFd b(utils::OpenBeneath(root, slash == std::string::npos ? "." : dst.substr(0, slash),
                                            O_PATH | O_DIRECTORY));
  struct stat sa {};
  struct stat sb {};
  return a && b && ::fstat(a.get(), &sa) == 0 && ::fstat(b.get(), &sb) == 0 && sa.st_dev != sb.st_dev;
}

// Copies the file `src` to the new file `dst` (both beneath `root`) in pieces and syncs it.
utils::Error CopyFileAcross(const std::string& root, const std::string& src, const std::string& dst) {
  const utils::UniqueFd in(utils::OpenBeneath(root, src, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!in) return "copy " + root + "/" + src + ": " + std::strerror(errno);
  const utils::UniqueFd out(utils::OpenBeneath(root, dst, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (!out) return "copy to " + root + "/" + dst + ": " + std::strerror(errno);
  std::vector<char> buf(1 << 20);
  for (;;) {
    const ssize_t n = ::read(in.get(), buf.data(), buf.size());
    if (n < 0) return "read " + root + "/" + src + ": " + std::strerror(errno);
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out.get(), buf.data() + done, static_cast<size_t>(n - done));
      if (w <= 0) return "write " + root + "/" + dst + ": " + std::strerror(errno);
      done += w;
    }
  }
  if (::fsync(out.get()) != 0) return "sync " + root + "/" + dst + ": " + std::strerror(errno);
  return std::nullopt;
}

// Copies `src` (a file, or a folder with everything below it; links are not followed and not
// copied) to `dst`.
utils::Error CopyAcross(const std::string& root, const std::string& src, const std::string& dst) {
  if (!IsFolder(root, src)) return CopyFileAcross(root, src, dst);
  if (auto err = utils::MkdirBeneath(root, dst)) return err;
  for (const auto& name : Children(root, src)) {
    const std::string from = src + "/" + name;
    struct stat st {};
    const utils::UniqueFd fd(utils::OpenBeneath(root, from, O_PATH | O_NOFOLLOW));
    if (!fd || ::fstat(fd.get(), &st) != 0) return "copy " + root + "/" + from + ": " + std::strerror(errno);
    if (S_ISLNK(st.st_mode)) {
      DLOG_WARNING("copy " + root + "/" + from + ": a link is not copied");
      continue;
    }
    if (auto err = CopyAcross(root, from, dst + "/" + name)) return err;
  }
  return std::nullopt;
}

// A rename between file systems: `src` is copied beside `dst` (on its file system) under a name
// of the step's own, synced, renamed into place and only then removed. Run again after a crash it
// starts the copy afresh, or (the copy in place) finds both ends and settles them.
utils::Error MoveAcross(const std::string& root, const std::string& src, const std::string& dst) {
  const std::string part = dst + ".dravo-part";
  if (auto err = utils::RemoveAllBeneath(root, part)) return err;
  if (auto err = CopyAcross(root, src, part)) {
    utils::RemoveAllBeneath(root, part);
    return err;
  }
  CrashPoint("journal.copied");
  if (auto err = utils::RenameBeneath(root, part, dst)) return err;
  return utils::RemoveAllBeneath(root, src);
}

// What a rename finds when neither its source nor its destination is there: it can never be done.
constexpr const char* kLost = "要移动的内容已不在磁盘上";

// Runs one step so that running it again changes nothing.
// A replay (`settle`) settles a rename that finds both ends; the live run refuses it. A rename
// that can never be done (its source gone, its destination never reached) is resolved: it does
// nothing more, and `*lost` tells the caller to record it as a storage problem.
utils::Error RunStep(const std::string& root, const std::string& op, const std::string& src,
                     const std::string& dst, bool& lost, bool settle = false) {
  lost = false;
  if (op == kRemove) return utils::RemoveAllBeneath(root, src);
  if (op == kMkdir) return utils::MkdirBeneath(root, src);
  if (op != kRename) return "unknown step " + op;
  const bool from = ExistsBeneath(root, src), to = ExistsBeneath(root, dst);
  if (!from && to) return std::nullopt;  // done before
  if (!from) {
    DLOG_ERROR("rename " + root + "/" + src + " -> " + dst + ": " + kLost);
    lost = true;
    return std::nullopt;
  }
  if (to) {
    if (!settle) return "rename " + root + "/" + src + " -> " + dst + ": both exist";
    return Settle(root, src, dst);
  }
  auto err = utils::RenameBeneath(root, src, dst);
  if (err && AcrossFileSystems(root, src, dst)) return MoveAcross(root, src, dst);
  // A replay that finds the destination's folder gone (a step recorded before the units held
  // their tree through the disk step) makes it: the rows name the destination, so the content
  // goes where they say instead of waiting there for ever.
  if (err && settle && dst.find('/') != std::string::npos && !ExistsBeneath(root, dst.substr(0, dst.rfind('/')))) {
    DLOG_WARNING("rename " + root + "/" + src + " -> " + dst + ": the destination's folder is made");
    if (auto made = utils::MkdirBeneath(root, dst.substr(0, dst.rfind('/')))) return made;
    err = utils::RenameBeneath(root, src, dst);
  }
  return err;
}

// Records a step that can never be done as a storage problem for the administrators; a failure
// to record it is logged (the step is resolved all the same: it would never succeed).
void RecordProblem(database::Executor& db, const std::string& root, const std::string& op, const std::string& src,
                   const std::string& dst, const char* msg) {
  try {
    db.Exec("insert into dravo_storageproblem (server,root,op,src,dst,msg,addtime) values (?,?,?,?,?,?,?)", ServerId(),
            root, op, src, dst, std::string(msg), static_cast<int64_t>(std::time(nullptr)));
  } catch (const database::DatabaseError& e) {
    DLOG_ERROR(std::string("记录存储问题失败: ") + e.what());
  }
}

}  // namespace

Journal::Journal(std::string root) : root_(std::move(root)), batch_(NewBatch()) {}

void Journal::Rename(std::string from, std::string to) { steps_.push_back({kRename, std::move(from), std::move(to)}); }
void Journal::Remove(std::string rel) { steps_.push_back({kRemove, std::move(rel), {}}); }
void Journal::Mkdir(std::string rel) { steps_.push_back({kMkdir, std::move(rel), {}}); }

std::string Journal::Before(std::string_view rel) const {
  std::string at(rel);
  for (auto it = steps_.rbegin(); it != steps_.rend(); ++it) {
    if (it->op == kRename && Below(at, it->dst)) at = it->src + at.substr(it->dst.size());
  }
  return at;
}

bool Journal::Exists(std::string_view rel) const { return ExistsBeneath(root_, Before(rel)); }

void Journal::Record(database::Executor& tx) {
  // One statement for up to 256 steps (well below either engine's bound on parameters): atomic on
  // its own, so that a record made outside a transaction (a staging's removal, of one or two
  // steps) is one commit. The ids keep the steps' order.
  constexpr std::size_t kPerStatement = 256;
  const int64_t now = std::time(nullptr);
  for (std::size_t from = 0; from < steps_.size(); from += kPerStatement) {
    const std::size_t to = std::min(steps_.size(), from + kPerStatement);
    std::string sql = "insert into dravo_journal (batch,server,root,op,src,dst,addtime) values ";
    std::vector<database::Value> params;
    params.reserve((to - from) * 7);
    for (std::size_t i = from; i < to; ++i) {
      sql += i > from ? ",(?,?,?,?,?,?,?)" : "(?,?,?,?,?,?,?)";
      for (database::Value v : std::initializer_list<database::Value>{
               batch_, ServerId(), root_, steps_[i].op, steps_[i].src, steps_[i].dst, now})
        params.push_back(std::move(v));
    }
    tx.ExecValues(sql, params);
  }
  CrashPoint("journal.recorded");
}

utils::Error Journal::Finish(database::Executor& db) {
  CrashPoint("journal.committed");
  for (const auto& s : steps_) {
    bool lost = false;
    if (auto err = RunStep(root_, s.op, s.src, s.dst, lost)) {
      DLOG_ERROR("磁盘操作未完成，下次启动时重试: " + *err);
      return err;
    }
    if (lost) RecordProblem(db, root_, s.op, s.src, s.dst, kLost);
    CrashPoint("journal.step");
  }
  CrashPoint("journal.finished");
  Forget(db);
  return std::nullopt;
}

void Journal::Forget(database::Executor& db) {
  try {
    DeleteBatch(db, batch_);
  } catch (const database::DatabaseError& e) {
    // The steps run again at the next start, which changes nothing.
    DLOG_ERROR(std::string("删除磁盘操作记录失败: ") + e.what());
  }
}

const std::string& ServerId() {
  static const std::string id = ComputeServerId();
  return id;
}

std::vector<StorageProblem> StorageProblems(database::Executor& db, int64_t page, int64_t limit, int64_t& total) {
  const auto n = db.QueryOne("select count(*) as n from dravo_storageproblem");
  total = n ? n->Int("n") : 0;
  if (limit <= 0) limit = 20;
  const int64_t offset = page > 1 ? (page - 1) * limit : 0;
  std::vector<StorageProblem> out;
  for (const auto& r : db.Query("select id,server,root,op,src,dst,msg,addtime from dravo_storageproblem order by id "
                                "desc limit ? offset ?",
                                limit, offset)) {
    out.push_back({r.Int("id"), r.Text("server"), r.Text("root"), r.Text("op"), r.Text("src"), r.Text("dst"),
                   r.Text("msg"), r.Int("addtime")});
  }
  return out;
}

bool DismissStorageProblem(database::Executor& db, int64_t id) {
  return db.Exec("delete from dravo_storageproblem where id=?", id).affected > 0;
}

int FinishPending(database::Executor& db) { return FinishPending(db, ServerId()); }

int FinishPending(database::Executor& db, const std::string& server) {
  std::vector<database::Row> rows;
  try {
    // Steps recorded before servers signed them belong to the first server that starts; the one
    // statement hands them to exactly one.
    if (server == ServerId()) db.Exec("update dravo_journal set server=? where server=''", ServerId());
    // Rows of other ops are promises of jobs (an unzip's) that their own start-up code keeps.
    rows = db.Query("select id,batch,root,op,src,dst from dravo_journal where server=? and op in (?,?,?) order by id",
                    server, kRename, kRemove, kMkdir);
  } catch (const database::DatabaseError& e) {
    DLOG_ERROR(std::string("读取磁盘操作记录失败: ") + e.what());
    return 0;
  }
  std::map<std::string, bool> failed;  // by batch
  std::vector<std::string> order;
  for (const auto& r : rows) {
    const std::string batch = r.Text("batch");
    auto [it, fresh] = failed.emplace(batch, false);
    if (fresh) order.push_back(batch);
    if (it->second) continue;
    bool lost = false;
    if (auto err = RunStep(r.Text("root"), r.Text("op"), r.Text("src"), r.Text("dst"), lost, true)) {
      DLOG_ERROR("完成磁盘操作失败: " + *err);
      it->second = true;
      continue;
    }
    // A step that can never be done is resolved: recorded for the administrators, not tried
    // again at every start.
    if (lost) RecordProblem(db, r.Text("root"), r.Text("op"), r.Text("src"), r.Text("dst"), kLost);
    try {
      db.Exec("delete from dravo_journal where id=?", r.Int("id"));
    } catch (const database::DatabaseError& e) {
      DLOG_ERROR(std::string("删除磁盘操作记录失败: ") + e.what());
    }
  }
  int done = 0;
  for (const auto& b : order) done += failed[b] ? 0 : 1;
  if (!order.empty()) DLOG_INFO("完成未完成的磁盘操作: " + std::to_string(done) + "/" + std::to_string(order.size()));
  return done;
}

Staging::Staging(std::string root, std::vector<std::string> entries)
    : root_(std::move(root)), entries_(std::move(entries)), removal_(root_) {}

std::string Staging::Entry(std::string_view name) const {
  return rel_ + (entries_.empty() ? "/" : ".") + std::string(name);
}

std::vector<std::string> Staging::Removed() const {
  if (entries_.empty()) return {rel_};
  std::vector<std::string> all;
  for (const auto& e : entries_) all.push_back(Entry(e));
  return all;
}

Staging::~Staging() {
  if (!open_ || adopted_) return;
  for (const auto& rel : Removed()) {
    if (auto err = utils::RemoveAllBeneath(root_, rel)) {
      DLOG_ERROR("删除临时文件夹失败: " + *err);
      return;  // the record stays: the next start removes it
    }
  }
  try {
    removal_.Forget(database::GetDB());
  } catch (const std::exception& e) {
    DLOG_ERROR(std::string("删除磁盘操作记录失败: ") + e.what());
  }
}

int SweepUnrecorded(database::Executor& db, const std::string& root, std::chrono::seconds min_age, std::time_t now) {
  std::vector<std::string> old;
  for (const auto& name : Children(root, ".staging")) {
    struct stat st {};
    const std::string rel = ".staging/" + name;
    const utils::UniqueFd fd(utils::OpenBeneath(root, rel, O_PATH | O_NOFOLLOW));
    if (fd && ::fstat(fd.get(), &st) == 0 && now - st.st_mtime >= min_age.count()) old.push_back(rel);
  }
  int removed = 0;
  for (const auto& rel : old) {
    // Any spelling of the folder: the random name alone tells the entry.
    if (!db.Query("select id from dravo_journal where op=? and src=? limit 1", kRemove, rel).empty()) continue;
    if (auto err = utils::RemoveAllBeneath(root, rel)) {
      DLOG_ERROR("删除临时文件夹失败: " + *err);
      continue;
    }
    ++removed;
  }
  if (removed > 0) DLOG_INFO("删除无记录的暂存内容: " + root + " " + std::to_string(removed));
  return removed;
}

namespace {

// Staged entries a power cut left without their record are swept from each folder at its first
// staging in this process, once an hour has passed over them (a power cut restarts the process).
void SweepOnce(database::DB& db, const std::string& root) {
  static std::mutex mu;
  static std::set<std::string> swept;
  {
    std::lock_guard<std::mutex> lock(mu);
    if (!swept.insert(root).second) return;
  }
  try {
    SweepUnrecorded(db, root, std::chrono::hours(1), std::time(nullptr));
  } catch (const std::exception& e) {
    DLOG_ERROR(std::string("清理暂存内容失败: ") + e.what());
  }
}

}  // namespace

utils::Error Staging::Open(database::DB& db) {
  SweepOnce(db, root_);
  rel_ = ".staging/" + utils::GetRandomString(24);
  for (const auto& rel : Removed()) removal_.Remove(rel);
  try {
    database::Transaction tx(db, database::TxMode::Replayable);
    removal_.Record(tx);
    tx.Commit();
  } catch (const database::DatabaseError& e) {
    return std::string("record staging folder: ") + e.what();
  }
  open_ = true;
  return utils::MkdirBeneath(root_, entries_.empty() ? rel_ : std::string(".staging"));
}

void Staging::Adopt(database::Executor& tx, Journal& moves) {
  DeleteBatch(tx, removal_.batch_);
  for (const auto& rel : Removed()) moves.Remove(rel);
}

void Staging::Renew(database::Executor& tx) {
  DeleteBatch(tx, removal_.batch_);
  removal_.Record(tx);
}

void CrashPoint(const char* name) {
  static const std::pair<std::string, long> target = [] {
    const char* v = std::getenv("DRAVO_CRASH_AT");
    if (v == nullptr || *v == '\0') return std::pair<std::string, long>();
    std::string s(v);
    long n = 1;
    if (auto colon = s.rfind(':'); colon != std::string::npos) {
      n = std::strtol(s.c_str() + colon + 1, nullptr, 10);
      s.resize(colon);
    }
    return std::pair<std::string, long>(s, n);
  }();
  if (target.first.empty() || target.first != name) return;
  static std::atomic<long> passes{0};
  if (++passes == target.second) ::raise(SIGKILL);
}

void Gate(const char* name) {
  static const std::pair<std::string, long> target = [] {
    const char* v = std::getenv("DRAVO_GATE_AT");
    if (v == nullptr || *v == '\0') return std::pair<std::string, long>();
    std::string s(v);
    const auto colon = s.rfind(':');
    if (colon == std::string::npos) return std::pair<std::string, long>();
    const long n = std::strtol(s.c_str() + colon + 1, nullptr, 10);
    s.resize(colon);
    return std::pair<std::string, long>(s, n);
  }();
  if (target.first.empty() || target.first != name || target.second < 2) return;
  static std::mutex mu;
  static std::condition_variable cv;
  static long waiting = 0, round = 0;
  std::unique_lock<std::mutex> lk(mu);
  const long mine = round;
  if (++waiting == target.second) {
    waiting = 0;
    ++round;
    cv.notify_all();
    return;
  }
  cv.wait(lk, [&] { return round != mine; });
}

}  // namespace dravo::files::tree
