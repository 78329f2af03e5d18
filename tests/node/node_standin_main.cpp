// The download-node stand-in as a program of its own, for the browser tests: serving mode with an
// aria2c of its own, on a loopback port it prints as "node-port N" once it listens, until it gets
// SIGTERM or SIGINT or its parent ends.
//
//   dravo_node_standin --token TOKEN --work DIR [--version TEXT]
#include <signal.h>
#include <sys/prctl.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "node/aria2_daemon.h"
#include "node/node_standin.h"

int main(int argc, char** argv) {
  dravo::test::NodeStandin::Options o;
  o.mode = dravo::test::NodeStandin::Mode::Serving;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i], value = argv[i + 1];
    if (key == "--token") o.token = value;
    else if (key == "--work") o.work = value;
    else if (key == "--version") o.version = value;
    else {
      std::cerr << "unknown option " << key << "\n";
      return 2;
    }
  }
  if (o.work.empty()) {
    std::cerr << "usage: dravo_node_standin --token TOKEN --work DIR [--version TEXT]\n";
    return 2;
  }
  // Blocked before any thread starts, so that only sigwait below receives them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  prctl(PR_SET_PDEATHSIG, SIGTERM);

  auto aria2 = dravo::test::Aria2Daemon::Start(o.work / "aria2");
  if (!aria2) {
    std::cerr << "aria2c is not installed or did not start\n";
    return 3;
  }
  o.aria2_url = aria2->url();
  o.aria2_secret = aria2->secret();
  dravo::test::NodeStandin node(o);
  std::cout << "node-port " << node.port() << std::endl;
  int sig = 0;
  sigwait(&stop, &sig);
  node.Shutdown();
  return 0;
}
