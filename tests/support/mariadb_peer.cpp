/*
 * Runs a private MariaDB server for tests, or attaches to one that is already running, and sends
 * it SQL through the command-line client. The constructor checks the programs, makes a data folder
 * and tries to start the server; a failure ends in ok_ being false with a reason, not in an
 * exception. Sql() needs only the port, so it works the same for a started and an attached server,
 * and CreateDatabase() goes through it.
 */
#include "support/mariadb_peer.h"

#include <chrono>
#include <stdexcept>

#include <unistd.h>

#include "support/run_peers.h"

namespace dravo::test {
namespace {

using namespace std::chrono_literals;

// Keeps the end of the text, since the last lines of a log usually tell why a start failed.
std::string Tail(const std::string& text, std::size_t n = 1500) {
  return text.size() > n ? text.substr(text.size() - n) : text;
}

}  // namespace

MariadbPeer::MariadbPeer() {
  if (!HaveProgram("mariadbd") && !HaveProgram("/usr/sbin/mariadbd")) {
    reason_ = "mariadbd is not installed";
    return;
  }
  if (!HaveProgram("mariadb-install-db") || !HaveProgram("mariadb")) {
    reason_ = "mariadb-install-db or the mariadb client is not installed";
    return;
  }
  // The system program folder is often not on an ordinary user's search path, hence the full path
  // as second choice.
  const std::string server = HaveProgram("mariadbd") ? "mariadbd" : "/usr/sbin/mariadbd";
  try {
    dir_ = std::make_unique<TempDir>("dravo-mariadb");
    const std::string data = dir_->str() + "/data";
    auto install = utils::RunProgram({"mariadb-install-db", "--no-defaults", "--auth-root-authentication-method=normal",
                                      "--datadir=" + data, "--skip-test-db", "--user=root",
                                      // its own temporary folder: parallel installs clash in /tmp
                                      "--tmpdir=" + dir_->str()},
                                     120s);
    if (install.exit_code != 0) {
      reason_ = "mariadb-install-db failed: " + Tail(install.out + install.err);
      return;
    }
    // Another process can take the free port before mariadbd binds it, so each attempt picks a new
    // one. The data folder is installed once and reused.
    for (int attempt = 0; attempt < 3 && !ok_; ++attempt) {
      port_ = FreePort();
      const std::string log = dir_->str() + "/error.log";
      server_ = utils::Subprocess::Start(
          {server, "--no-defaults", "--datadir=" + data, "--socket=" + socket(), "--port=" + std::to_string(port_),
           "--bind-address=127.0.0.1", "--user=root", "--skip-grant-tables", "--skip-log-bin",
           "--pid-file=" + dir_->str() + "/mariadbd.pid", "--log-error=" + log, "--tmpdir=" + dir_->str(),
           "--innodb-buffer-pool-size=256M", "--innodb-flush-log-at-trx-commit=0", "--innodb-flush-method=nosync",
           "--innodb-doublewrite=0", "--skip-name-resolve",
           // the run's cases share one server, each with its own pool
           "--max-connections=2000"},
          [] {
            utils::Subprocess::Options o;
            o.die_with_parent = true;
            return o;
          }());
      if (WaitForOwnPort(server_->pid(), port_, 60s)) {
        ok_ = true;
      } else {
        // Stopped before the next attempt, because two servers cannot use one data folder.
        server_->stop();
        reason_ = "mariadbd did not start: " + Tail(ReadFile(log));
      }
    }
  } catch (const std::exception& e) {
    reason_ = std::string("mariadbd could not be started: ") + e.what();
    ok_ = false;
  }
  // A failed first attempt leaves its reason behind even when the second succeeds.
  if (ok_) reason_.clear();
}

// dir_ and server_ stay null here, so the destructor has nothing to stop or remove.
MariadbPeer::MariadbPeer(Attached, int port, std::string socket) : port_(port), ok_(true), socket_(std::move(socket)) {}

MariadbPeer::~MariadbPeer() {
  if (server_) server_->stop(10s);
}

MariadbPeer& MariadbPeer::Shared() {
  static std::unique_ptr<MariadbPeer> peer = [] {
    // Plain new, because make_unique cannot reach the private constructor.
    if (auto run = FindRunPeer("mariadb"))
      return std::unique_ptr<MariadbPeer>(new MariadbPeer(Attached{}, run->port, run->socket));
    return std::make_unique<MariadbPeer>();
  }();
  return *peer;
}

std::string MariadbPeer::socket() const {
  if (!socket_.empty()) return socket_;
  return dir_ ? dir_->str() + "/mariadb.sock" : "";
}

// The SQL is passed as the client's input, not as an argument. The numeric host matters: for
// "localhost" the client would use a Unix socket and ignore the port.
std::string MariadbPeer::Sql(const std::string& sql, const std::string& database) {
  if (!ok_) throw std::runtime_error("MariaDB peer is not running: " + reason_);
  std::vector<std::string> argv = {"mariadb", "--no-defaults", "-uroot", "-h127.0.0.1",
                                   "-P" + std::to_string(port_), "--batch", "--skip-column-names",
                                   "--default-character-set=utf8mb4"};
  if (!database.empty()) argv.push_back(database);
  auto r = utils::RunProgram(argv, 120s, sql);
  if (r.exit_code != 0) throw std::runtime_error("mariadb client failed: " + r.err);
  return r.out;
}

std::string MariadbPeer::CreateDatabase() {
  const std::string name = "dravo_t" + std::to_string(::getpid()) + "_" + std::to_string(++next_db_);
  // The name is this process's own; one that exists was left by an earlier process of the same
  // id that ended before dropping it (a test that crashed).
  Sql("DROP DATABASE IF EXISTS `" + name + "`; CREATE DATABASE `" + name + "` CHARACTER SET utf8mb4;");
  return name;
}

}  // namespace dravo::test
