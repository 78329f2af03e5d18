#pragma once

#include <optional>
#include <string>

// The peers one test run shares: the CTest fixtures start one MariaDB server and one moto_server
// before the first test that needs them (tests/support/fixture/peers.cpp) and stop them after the
// last; each test process finds them through the folder in DRAVO_TEST_PEERS. A test binary run
// by hand has no such folder and starts its own peers.
namespace dravo::test {

struct RunPeer {
  int port = 0;
  std::string socket;  // a local socket of the peer, when it has one
  int keeper = 0;      // the process that holds the peer for the run
};

// The folder of the run's peers (DRAVO_TEST_PEERS), empty outside a CTest run.
std::string RunPeersDir();

// The run's peer of that kind ("mariadb", "moto") when its keeper still runs and its port
// answers; nullopt otherwise.
std::optional<RunPeer> FindRunPeer(const std::string& kind);
// The same in the folder `dir`.
std::optional<RunPeer> FindRunPeerIn(const std::string& dir, const std::string& kind);

// The file that names the peer of that kind in `dir`: "<port>\n<socket>\n<keeper pid>\n".
std::string RunPeerFile(const std::string& dir, const std::string& kind);

}  // namespace dravo::test
