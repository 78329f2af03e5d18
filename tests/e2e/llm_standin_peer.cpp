// The language-model stand-in of the server tests as a process of its own, for the browser tests.
// It announces {"port":N} on its first line, then answers one JSON line per command read from
// standard input: "requests" (every request so far), "release" (lets held streams go on), "left"
// (streams whose reader had gone) and "finished" (when the latest answer ended, epoch ms). It
// stops when standard input closes.
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "support/llm_standin.h"

int main() {
  using nlohmann::json;
  dravo::test::LlmStandin standin;
  std::cout << json{{"port", standin.port()}}.dump() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    json out;
    if (line == "requests") {
      out = json::array();
      for (const auto& r : standin.Requests())
        out.push_back({{"method", r.method}, {"uri", r.uri}, {"authorization", r.authorization}, {"body", r.body}});
    } else if (line == "release") {
      standin.Release();
      out = {{"released", true}};
    } else if (line == "left") {
      out = {{"left", standin.ReadersLeft()}};
    } else if (line == "finished") {
      out = {{"finished", standin.LastFinishedMs()}};
    } else {
      out = {{"error", "unknown command"}};
    }
    std::cout << out.dump(-1, ' ', false, json::error_handler_t::replace) << std::endl;
  }
  return 0;
}
