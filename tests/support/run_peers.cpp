/*
 * Finds a server that the whole test run shares by reading a small text file about it; an unset
 * folder, too few lines or a number that does not parse gives nullopt instead of an exception.
 */
#include "support/run_peers.h"

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <sstream>

#include "support/support.h"

namespace dravo::test {

std::string RunPeersDir() {
  const char* dir = std::getenv("DRAVO_TEST_PEERS");
  return dir ? dir : "";
}

std::string RunPeerFile(const std::string& dir, const std::string& kind) { return dir + "/" + kind + ".peer"; }

std::optional<RunPeer> FindRunPeer(const std::string& kind) { return FindRunPeerIn(RunPeersDir(), kind); }

std::optional<RunPeer> FindRunPeerIn(const std::string& dir, const std::string& kind) {
  if (dir.empty()) return std::nullopt;
  std::istringstream in(ReadFile(RunPeerFile(dir, kind)));
  RunPeer p;
  std::string port, keeper;
  if (!std::getline(in, port) || !std::getline(in, p.socket) || !std::getline(in, keeper)) return std::nullopt;
  try {
    p.port = std::stoi(port);
    p.keeper = std::stoi(keeper);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // Signal 0 delivers nothing and only tells whether the pid can be signalled, which rules out a
  // left-over file before the port wait.
  if (p.port <= 0 || p.keeper <= 0 || ::kill(p.keeper, 0) != 0) return std::nullopt;
  if (!WaitForPort(p.port, std::chrono::seconds(5))) return std::nullopt;
  return p;
}

}  // namespace dravo::test
