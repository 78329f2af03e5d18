#pragma once

#include <memory>
#include <string>

#include "utils/subprocess.h"

// Peers of the object-store tests: moto_server for the S3 API, and the reference signers (botocore
// through python3, the stores' Node SDKs through node). Each helper reports why it is unavailable
// so the test can skip with that reason.
namespace dravo::test::objstore {

// The run's moto_server when the CTest fixture started one (support/run_peers.h); else one per test
// process, started on first use on a free loopback port and stopped at exit. Buckets are named by process.
class Moto {
 public:
  // nullptr when it cannot start; `why` then holds the reason.
  static Moto* Get(std::string& why);
  std::string endpoint() const { return "127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }

 private:
  std::unique_ptr<utils::Subprocess> proc_;
  int port_ = 0;
};

// Runs tests/objstore/<script> with python3, the JSON text on standard input; returns standard
// output. Empty optional-like result: `ok` false and `why` set.
struct ScriptResult {
  bool ok = false;
  std::string out;
  std::string why;
};
ScriptResult RunPython(const std::string& script, const std::string& json_input);

// Runs tests/objstore/<script> with node after making sure the pinned SDKs are installed there.
ScriptResult RunNode(const std::string& script, const std::string& json_input);

}  // namespace dravo::test::objstore
