#include "database/database.h"

#include "database/held.h"
#include "database/search.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <atomic>
#include <cerrno>
#include <deque>
#include <mutex>

#include "database/connection.h"
#include "database/pool_clock.h"
#include "database/trace.h"
#include "settings/config.h"
#include "utils/paths.h"

namespace dravo::database {

namespace {
thread_local uint64_t contentions = 0;
}  // namespace

uint64_t ContentionsOfThisThread() { return contentions; }
void NoteContention() { ++contentions; }

int64_t AsInt(const Value& v) {
  if (auto* n = std::get_if<int64_t>(&v)) return *n;
  if (auto* d = std::get_if<double>(&v)) return static_cast<int64_t>(*d);
  if (auto* s = std::get_if<std::string>(&v)) {
    int64_t out = 0;
    const char* b = s->data();
    const char* e = b + s->size();
    while (b < e && (*b == ' ' || *b == '+')) ++b;
    auto [p, ec] = std::from_chars(b, e, out);
    if (ec == std::errc() && p < e && *p == '.') return static_cast<int64_t>(std::strtod(s->c_str(), nullptr));
    return ec == std::errc() ? out : 0;
  }
  return 0;
}

double AsDouble(const Value& v) {
  if (auto* n = std::get_if<int64_t>(&v)) return static_cast<double>(*n);
  if (auto* d = std::get_if<double>(&v)) return *d;
  if (auto* s = std::get_if<std::string>(&v)) return std::strtod(s->c_str(), nullptr);
  return 0;
}

std::string AsText(const Value& v) {
  if (auto* s = std::get_if<std::string>(&v)) return *s;
  if (auto* n = std::get_if<int64_t>(&v)) return std::to_string(*n);
  if (auto* d = std::get_if<double>(&v)) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.15g", *d);
    return buf;
  }
  return {};
}

const Value* Row::find(std::string_view column) const {
  for (std::size_t i = 0; i < columns_->size(); ++i)
    if ((*columns_)[i] == column) return &values_[i];
  return nullptr;
}

const Value& Row::operator[](std::string_view column) const {
  if (const Value* v = find(column)) return *v;
  throw DatabaseError("missing column " + std::string(column));
}

std::string LikeIgnoringCase(Engine engine, std::string_view column) {
  if (engine == Engine::Sqlite) return std::string(column) + " like ?";
  return "lower(" + std::string(column) + ") like lower(?)";
}

std::string Placeholders(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += i ? ",?" : "?";
  return out;
}

namespace {

std::mutex g_clock_mu;
PoolClock g_clock;
// Whether a clock of its own is set: without one every statement reads the steady clock with no
// lock taken.
std::atomic<bool> g_clock_set{false};

Connection::Clock::time_point PoolNow() {
  if (!g_clock_set.load(std::memory_order_acquire)) return Connection::Clock::now();
  std::lock_guard lock(g_clock_mu);
  return g_clock ? g_clock() : Connection::Clock::now();
}

}  // namespace

void SetPoolClock(PoolClock clock) {
  std::lock_guard lock(g_clock_mu);
  g_clock = std::move(clock);
  g_clock_set.store(static_cast<bool>(g_clock), std::memory_order_release);
}

namespace {

std::mutex g_opened_mu;
std::function<void()> g_opened;

void ConnectionOpened() {
  std::function<void()> hook;
  {
    std::lock_guard lock(g_opened_mu);
    hook = g_opened;
  }
  if (hook) hook();
}

}  // namespace

void SetConnectionOpenedHook(std::function<void()> hook) {
  std::lock_guard lock(g_opened_mu);
  g_opened = std::move(hook);
}

// Connections waiting for reuse, newest last, within the open/idle/lifetime limits.
class Pool {
 public:
  using Factory = std::unique_ptr<Connection> (*)(const Settings&);
  Pool(Settings s, Factory f) : settings_(std::move(s)), factory_(f) {}

  std::unique_ptr<Connection> Take() {
    std::unique_lock lock(mu_);
    while (true) {
      while (paused_) resumed_.wait(lock);
      const auto now = Now();
      // The least recently used wait at the front: those idle too long go first.
      while (!idle_.empty() && IdleTooLong(*idle_.front(), now)) {
        idle_.pop_front();
        --open_;
      }
      // The most recently used is handed out, unless it has lived too long.
      while (!idle_.empty()) {
        auto c = std::move(idle_.back());
        idle_.pop_back();
        if (!TooOld(*c, now)) return c;
        --open_;
      }
      if (settings_.max_open <= 0 || open_ < settings_.max_open) break;
      cv_.wait(lock);
      if (paused_) continue;
    }
    ++open_;
    lock.unlock();
    try {
      auto c = Stamped(factory_(settings_));
      ConnectionOpened();
      return c;
    } catch (...) {
      lock.lock();
      --open_;
      cv_.notify_one();
      throw;
    }
  }

  void Give(std::unique_ptr<Connection> c) {
    std::unique_ptr<Connection> discard;
    {
      std::lock_guard lock(mu_);
      const auto now = Now();
      const bool too_old = TooOld(*c, now);
      const bool full = settings_.max_idle <= 0 || static_cast<int>(idle_.size()) >= settings_.max_idle;
      if (c->broken() || too_old || full) {
        discard = std::move(c);
        --open_;
      } else {
        c->last_used = now;
        idle_.push_back(std::move(c));
      }
      if (paused_) drained_.notify_all();
    }
    cv_.notify_one();
  }

  // A connection taken from the pool was closed by its user.
  void Forget(std::unique_ptr<Connection> c) {
    c.reset();
    {
      std::lock_guard lock(mu_);
      --open_;
      if (paused_) drained_.notify_all();
    }
    cv_.notify_one();
  }

  // Keeps new borrowers waiting, waits up to `wait` until every lent connection came back, and
  // closes them all. False (and resumed) when some stayed out too long.
  bool Quiesce(std::chrono::milliseconds wait) {
    std::deque<std::unique_ptr<Connection>> closing;
    {
      std::unique_lock lock(mu_);
      while (paused_) resumed_.wait(lock);
      paused_ = true;
      const bool drained = drained_.wait_for(lock, wait, [&] { return open_ == static_cast<int>(idle_.size()); });
      if (!drained) {
        paused_ = false;
        resumed_.notify_all();
        return false;
      }
      closing.swap(idle_);
      open_ = 0;
    }
    closing.clear();  // the last close of a SQLite file folds its WAL back into it
    return true;
  }

  void Resume() {
    {
      std::lock_guard lock(mu_);
      paused_ = false;
    }
    resumed_.notify_all();
    cv_.notify_all();
  }

  const Settings& settings() const { return settings_; }
  std::unique_ptr<Connection> Open() const { return Stamped(factory_(settings_)); }
  // A connection opened with Open() joins the idle ones.
  void Adopt(std::unique_ptr<Connection> c) {
    {
      std::lock_guard lock(mu_);
      ++open_;
    }
    Give(std::move(c));
  }

  int open() const {
    std::lock_guard lock(mu_);
    return open_;
  }
  int idle() const {
    std::lock_guard lock(mu_);
    return static_cast<int>(idle_.size());
  }

 private:
  Connection::Clock::time_point Now() const { return PoolNow(); }
  // A new connection's times by the pool's clock.
  std::unique_ptr<Connection> Stamped(std::unique_ptr<Connection> c) const {
    c->created = c->last_used = Now();
    return c;
  }
  bool TooOld(const Connection& c, Connection::Clock::time_point now) const {
    return settings_.lifetime.count() > 0 && now - c.created >= settings_.lifetime;
  }
  bool IdleTooLong(const Connection& c, Connection::Clock::time_point now) const {
    return settings_.idle_time.count() > 0 && now - c.last_used >= settings_.idle_time;
  }

  Settings settings_;
  Factory factory_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable drained_;  // a connection came back while paused
  std::condition_variable resumed_;  // the pause ended
  std::deque<std::unique_ptr<Connection>> idle_;
  int open_ = 0;
  bool paused_ = false;
};

Session::Session(std::shared_ptr<Pool> pool, std::unique_ptr<Connection> conn, Engine engine)
    : pool_(std::move(pool)), conn_(std::move(conn)), engine_(engine) {}

Session::Session(Session&& o) noexcept
    : pool_(std::move(o.pool_)), conn_(std::move(o.conn_)), engine_(o.engine_) {}

Session::~Session() {
  if (pool_ && conn_) pool_->Give(std::move(conn_));
}

void Session::Discard() {
  if (pool_ && conn_) pool_->Forget(std::move(conn_));
}

Connection& Session::conn() {
  if (!conn_) throw DatabaseError("session already ended");
  return *conn_;
}

Engine Session::engine() const { return engine_; }

ExecResult Session::ExecValues(std::string_view sql, const std::vector<Value>& params) {
  TraceStatement(sql, params);
  return conn().Exec(sql, params);
}

std::vector<Row> Session::QueryValues(std::string_view sql, const std::vector<Value>& params) {
  TraceStatement(sql, params);
  return conn().Query(sql, params);
}

void Session::ExecScript(std::string_view sql) { conn().Script(sql); }

DB::DB(Engine engine, std::string sqltype, std::shared_ptr<Pool> pool)
    : engine_(engine), sqltype_(std::move(sqltype)), pool_(std::move(pool)) {}

DB::~DB() = default;

namespace {

std::unique_ptr<Connection> MakeSqlite(const Settings& s) { return OpenSqlite(s.sqlite_path.string()); }
std::unique_ptr<Connection> MakeMysql(const Settings& s) { return OpenMysql(s); }

// Creates the folder with its parents (rwxr-xr-x) only when it does not exist; any other outcome
// of the look-up is left to the connect step to report.
void EnsureDir(const std::filesystem::path& dir) {
  if (dir.empty()) return;
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0 || errno != ENOENT) return;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) throw DatabaseError("创建数据库目录失败: " + ec.message());
  std::filesystem::permissions(dir, std::filesystem::perms(0755), ec);
}

// The database file holds password hashes: it is created readable by the owner only (SQLite gives
// its journal and WAL files the main file's mode), and an older file made world-readable is
// narrowed. Failures are left to the connect step to report.
void KeepPrivate(const std::filesystem::path& file) {
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    std::filesystem::path p = file.string() + suffix;
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0 && (st.st_mode & 077) != 0) ::chmod(p.c_str(), st.st_mode & 0700);
  }
}

}  // namespace

std::unique_ptr<DB> DB::Open(const Settings& s) {
  std::unique_ptr<DB> db;
  if (s.sqltype == "mysql") {
    if (!s.port.empty() && s.port.find_first_not_of("0123456789") != std::string::npos)
      throw DatabaseError("连接MySQL失败: invalid port " + s.port);
    db.reset(new DB(Engine::Mysql, s.sqltype, std::make_shared<Pool>(s, &MakeMysql)));
  } else if (s.sqltype == "sqlite") {
    EnsureDir(s.sqlite_path.parent_path());
    if (s.sqlite_path != ":memory:" && !s.sqlite_path.empty()) KeepPrivate(s.sqlite_path);
    db.reset(new DB(Engine::Sqlite, s.sqltype, std::make_shared<Pool>(s, &MakeSqlite)));
    // The first connection creates the file; its failures keep their own messages.
    db->Acquire();
  } else {
    throw DatabaseError("不支持的数据库类型: " + s.sqltype);
  }
  try {
    db->Ping();
  } catch (const ConnectError& e) {
    // The client's error number stays with the failure, so that the installation can say why.
    throw ConnectError(std::string("数据库连接测试失败: ") + e.what(), e.code());
  } catch (const DatabaseError& e) {
    throw DatabaseError(std::string("数据库连接测试失败: ") + e.what());
  }
  return db;
}

Session DB::Acquire() { return Session(pool_, pool_->Take(), engine_); }

void DB::Ping() { Acquire().conn().Ping(); }

void DB::ReplaceSqliteFile(const std::filesystem::path& candidate, const std::filesystem::path& kept,
                           const std::vector<std::string>& tables, std::chrono::milliseconds wait,
                           const std::vector<std::string>& code) {
  if (engine_ != Engine::Sqlite) throw DatabaseError("not a SQLite database");
  CheckSqliteFile(candidate.string(), tables, code);
  {
    // What the check's read-only connection may have left beside the candidate.
    std::error_code ec;
    std::filesystem::remove(candidate.string() + "-shm", ec);
    const std::filesystem::path cwal = candidate.string() + "-wal";
    if (std::filesystem::exists(cwal, ec) && std::filesystem::file_size(cwal, ec) == 0) std::filesystem::remove(cwal, ec);
  }
  const std::filesystem::path file = pool_->settings().sqlite_path;
  if (!pool_->Quiesce(wait)) throw DatabaseError("connections still in use");
  struct ResumeAtEnd {
    Pool& pool;
    ~ResumeAtEnd() { pool.Resume(); }
  } resume{*pool_};
  std::error_code ec;
  const std::filesystem::path wal = file.string() + "-wal", shm = file.string() + "-shm";
  // With every connection closed the journal is folded in; one left behind belongs to a writer
  // outside this process, and the file is then not ours to swap.
  if (std::filesystem::exists(wal, ec) && std::filesystem::file_size(wal, ec) > 0)
    throw DatabaseError("the database file is in use elsewhere");
  std::filesystem::remove(wal, ec);
  std::filesystem::remove(shm, ec);
  std::filesystem::rename(file, kept, ec);
  if (ec) throw DatabaseError("rename " + file.string() + ": " + ec.message());
  std::filesystem::rename(candidate, file, ec);
  if (ec) {
    std::error_code back;
    std::filesystem::rename(kept, file, back);
    throw DatabaseError("rename " + candidate.string() + ": " + ec.message());
  }
  KeepPrivate(file);
  try {
    pool_->Adopt(pool_->Open());
  } catch (const DatabaseError& e) {
    std::error_code back;
    std::filesystem::rename(file, candidate, back);
    std::filesystem::rename(kept, file, back);
    throw;
  }
}

int DB::open_connections() const { return pool_->open(); }
int DB::idle_connections() const { return pool_->idle(); }

ExecResult DB::ExecValues(std::string_view sql, const std::vector<Value>& params) {
  return Acquire().ExecValues(sql, params);
}

std::vector<Row> DB::QueryValues(std::string_view sql, const std::vector<Value>& params) {
  return Acquire().QueryValues(sql, params);
}

void DB::ExecScript(std::string_view sql) { Acquire().ExecScript(sql); }

namespace {

// The failure of a begin, commit or rollback, of the kind of its cause.
[[noreturn]] void ThrowTransactionError(std::string message, const DatabaseError& cause) {
  if (dynamic_cast<const utils::PeerFailure*>(&cause)) throw TransactionUnavailable(std::move(message), cause.what());
  if (dynamic_cast<const utils::NoSpace*>(&cause)) throw TransactionDiskFull(std::move(message), cause.what());
  throw TransactionError(std::move(message), cause.what());
}

}  // namespace

Transaction::Transaction(DB& db, TxMode mode) {
  try {
    owned_.emplace(db.Acquire());
  } catch (const DatabaseError& e) {
    ThrowTransactionError(kBeginFailed, e);
  }
  session_ = &*owned_;
  Begin(mode);
}

Transaction::Transaction(Session& session, TxMode mode) : session_(&session) { Begin(mode); }

void Transaction::Begin(TxMode mode) {
  const bool sqlite = session_->engine() == Engine::Sqlite;
  try {
    if (mode == TxMode::Replayable && sqlite) {
      relaxed_ = true;
      session_->ExecValues("PRAGMA synchronous = NORMAL", {});
    }
    if (mode != TxMode::Snapshot) {
      session_->ExecValues(sqlite ? "BEGIN IMMEDIATE" : "START TRANSACTION", {});
    } else if (!sqlite) {
      session_->ExecValues("START TRANSACTION WITH CONSISTENT SNAPSHOT", {});
    } else {
      // A deferred transaction takes its snapshot at its first read: read now, so that what it
      // sees is the database as of the start.
      session_->ExecValues("BEGIN DEFERRED", {});
      active_ = true;
      session_->QueryValues("select count(*) from sqlite_master", {});
    }
  } catch (const DatabaseError& e) {
    if (active_) {
      active_ = false;
      try {
        session_->ExecValues("ROLLBACK", {});
      } catch (...) {
        session_->Discard();
      }
    }
    Resync();
    ThrowTransactionError(kBeginFailed, e);
  }
  active_ = true;
}

void Transaction::Resync() noexcept {
  if (!relaxed_) return;
  relaxed_ = false;
  try {
    session_->ExecValues("PRAGMA synchronous = FULL", {});
  } catch (...) {
    session_->Discard();
  }
}

Transaction::~Transaction() {
  if (active_) {
    try {
      session_->ExecValues("ROLLBACK", {});
    } catch (...) {
      // A connection that cannot roll back is not given back to the pool half-way in a transaction.
      session_->Discard();
    }
  }
  Resync();
}

void Transaction::Commit() {
  if (!active_) throw TransactionError(kCommitFailed, "no transaction");
  try {
    session_->ExecValues("COMMIT", {});
  } catch (const DatabaseError& e) {
    ThrowTransactionError(kCommitFailed, e);
  }
  active_ = false;
  Resync();
}

void Transaction::Rollback() {
  if (!active_) throw TransactionError(kRollbackFailed, "no transaction");
  active_ = false;
  try {
    session_->ExecValues("ROLLBACK", {});
  } catch (const DatabaseError& e) {
    Resync();
    ThrowTransactionError(kRollbackFailed, e);
  }
  Resync();
}

ExecResult Transaction::ExecValues(std::string_view sql, const std::vector<Value>& params) {
  return session_->ExecValues(sql, params);
}

std::vector<Row> Transaction::QueryValues(std::string_view sql, const std::vector<Value>& params) {
  return session_->QueryValues(sql, params);
}

void Transaction::ExecScript(std::string_view sql) { session_->ExecScript(sql); }

Settings SettingsFromConfig() { return SettingsFromConfig(settings::GetConfig()); }

Settings SettingsFromConfig(const settings::Config& cfg) {
  Settings s;
  s.sqltype = cfg.sqltype;
  s.sqlite_path = utils::ExeDir() / "data" / "dravo.db";
  s.host = cfg.mysql.host;
  s.port = cfg.mysql.port;
  s.user = cfg.mysql.user;
  s.password = cfg.mysql.password;
  s.name = cfg.mysql.name;
  return s;
}

namespace {

struct Global {
  std::mutex mu;  // one opening at a time; later callers wait for it
  std::unique_ptr<DB> db;
  std::atomic<DB*> ready{nullptr};
};

Global& global() {
  static Global g;
  return g;
}

}  // namespace

std::optional<std::string> Init(const Settings& settings) {
  Global& g = global();
  std::lock_guard<std::mutex> lk(g.mu);
  if (g.db) return std::nullopt;
  // A failed opening keeps nothing, so that the next attempt (a corrected installation) is free.
  try {
    g.db = DB::Open(settings);
    g.ready.store(g.db.get());
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
  return std::nullopt;
}

std::optional<std::string> Init() { return Init(SettingsFromConfig()); }

DB& GetDB() {
  DB* db = global().ready.load();
  if (!db) throw NotInitialized();
  return *db;
}

bool IsInitialized() { return global().ready.load() != nullptr; }

}  // namespace dravo::database
