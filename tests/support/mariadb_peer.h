#pragma once

#include <memory>
#include <string>

#include "support/support.h"
#include "utils/subprocess.h"

namespace dravo::test {

// A throw-away MariaDB server on 127.0.0.1 for tests: a fresh data folder made with
// mariadb-install-db, mariadbd started on a free port (and a socket in that folder) with the
// grant tables skipped, so user "root" with an empty password reaches every database. The server
// and its folder go away with the object.
//
// One per test run (the CTest fixture's) or, run by hand, one per test binary, shared:
//   MariadbPeer& peer = MariadbPeer::Shared();
//   if (!peer.ok()) GTEST_SKIP() << peer.reason();
//   std::string name = peer.CreateDatabase();   // a new empty database
class MariadbPeer {
 public:
  // Starts a server; never throws. ok() tells whether it is ready.
  MariadbPeer();
  ~MariadbPeer();
  MariadbPeer(const MariadbPeer&) = delete;
  MariadbPeer& operator=(const MariadbPeer&) = delete;

  // The run's server when the CTest fixture started one (support/run_peers.h), else the
  // binary's own, started on first use and stopped when the process ends.
  static MariadbPeer& Shared();

  bool ok() const { return ok_; }
  // Why the server is not available (program missing, start failed, with the log's tail).
  const std::string& reason() const { return reason_; }

  std::string host() const { return "127.0.0.1"; }
  int port() const { return port_; }
  std::string socket() const;
  std::string user() const { return "root"; }
  std::string password() const { return ""; }

  // Creates a database with a fresh name ("dravo_t<pid>_1", "dravo_t<pid>_2", ...: the processes
  // of a run share the server) and returns the name; throws std::runtime_error when the client fails.
  std::string CreateDatabase();
  // Runs SQL text with the command-line client; returns its standard output (tab-separated,
  // no column names). Throws std::runtime_error with the client's error output on failure.
  std::string Sql(const std::string& sql, const std::string& database = "");

 private:
  struct Attached {};
  // The run's server: nothing is started and nothing is stopped with the object.
  MariadbPeer(Attached, int port, std::string socket);
  std::unique_ptr<TempDir> dir_;
  std::unique_ptr<utils::Subprocess> server_;
  int port_ = 0;
  int next_db_ = 0;
  bool ok_ = false;
  std::string reason_;
  std::string socket_;  // the run's server's socket
};

}  // namespace dravo::test
