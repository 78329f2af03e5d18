/*
 * Finds or starts the servers and scripts the object-store tests compare against, and turns a
 * failure into a reason the test can print when it skips. The moto server is settled once per
 * process, and later calls get the first outcome, a failure included. Script runs share no such
 * state: each starts a new process, and a node run first makes sure that the SDKs are installed.
 */
#include "peers.h"

#include <sys/file.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <mutex>

#include "support/run_peers.h"
#include "support/support.h"

namespace dravo::test::objstore {
namespace {

const std::string kDir = std::string(DRAVO_SOURCE_DIR) + "/tests/objstore";

// Installs the SDKs from the lock file once; concurrent test processes wait on a lock file.
bool EnsureNodeModules(std::string& why) {
  if (!HaveProgram("node")) {
    why = "node is not installed";
    return false;
  }
  // npm writes this file when an install completes, so it tells a finished one from a directory
  // left half filled.
  if (std::filesystem::exists(kDir + "/node_modules/.package-lock.json")) return true;
  if (!HaveProgram("npm")) {
    why = "npm is not installed";
    return false;
  }
  int fd = ::open((kDir + "/.npm-ci.lock").c_str(), O_CREAT | O_RDWR, 0644);
  if (fd >= 0) ::flock(fd, LOCK_EX);
  // Checked again under the lock, because another process may have finished the install while this
  // one waited.
  bool ok = std::filesystem::exists(kDir + "/node_modules/.package-lock.json");
  if (!ok) {
    auto r = utils::RunProgram({"npm", "ci", "--no-audit", "--no-fund", "--prefix", kDir},
                               std::chrono::minutes(5));
    ok = r.exit_code == 0;
    if (!ok) why = "npm ci failed: " + r.err.substr(0, 400);
  }
  if (fd >= 0) {
    ::flock(fd, LOCK_UN);
    ::close(fd);
  }
  return ok;
}

// A non-zero exit and an exception both end up in `why`, with `ok` left false, so callers need no
// try block.
ScriptResult Run(const std::vector<std::string>& argv, const std::string& input) {
  ScriptResult res;
  try {
    auto r = utils::RunProgram(argv, std::chrono::seconds(60), input);
    if (r.exit_code != 0) {
      res.why = argv[0] + " failed: " + r.err.substr(0, 2000);
      return res;
    }
    res.ok = true;
    res.out = r.out;
  } catch (const std::exception& e) {
    res.why = e.what();
  }
  return res;
}

}  // namespace

Moto* Moto::Get(std::string& why) {
  static std::once_flag once;
  static std::unique_ptr<Moto> moto;
  static std::string reason;
  std::call_once(once, [] {
    if (!HaveProgram("moto_server")) {
      reason = "moto_server is not installed";
      return;
    }
    auto m = std::make_unique<Moto>();
    // The run's server when the CTest fixture started one; its buckets are named by process.
    if (auto run = FindRunPeer("moto")) {
      // `proc_` stays empty for the run's server, so this process holds nothing that could stop
      // it.
      m->port_ = run->port;
      reason.clear();
      moto = std::move(m);
      return;
    }
    // Another test's peer may take the picked port first: then this one exits and a new port is tried.
    for (int attempt = 0; attempt < 3 && !moto; ++attempt) {
      m->port_ = FreePort();
      try {
        utils::Subprocess::Options o;
        o.die_with_parent = true;
        m->proc_ = utils::Subprocess::Start({"moto_server", "-H", "127.0.0.1", "-p", std::to_string(m->port_)}, o);
      } catch (const std::exception& e) {
        reason = std::string("moto_server did not start: ") + e.what();
        return;
      }
      if (WaitForOwnPort(m->proc_->pid(), m->port_, std::chrono::seconds(30))) {
        reason.clear();
        moto = std::move(m);
      } else {
        // Lets go of the failed process before the next attempt picks another port.
        m->proc_.reset();
        reason = "moto_server did not listen within 30 seconds";
      }
    }
  });
  // Copied on each call, not only the first, so every skipped test can name the reason; after a
  // success it is empty.
  why = reason;
  return moto.get();
}

ScriptResult RunPython(const std::string& script, const std::string& json_input) {
  if (!HaveProgram("python3")) return {false, "", "python3 is not installed"};
  return Run({"python3", kDir + "/" + script}, json_input);
}

ScriptResult RunNode(const std::string& script, const std::string& json_input) {
  ScriptResult res;
  if (!EnsureNodeModules(res.why)) return res;
  return Run({"node", kDir + "/" + script}, json_input);
}

}  // namespace dravo::test::objstore
