#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "models/models.h"

// One command from the server to one remote download node: its own connection, one call of the
// node service with the node's token, closed when the command returns. Each operation gives the
// failure's text, or nullopt on success.
namespace dravo::controller::apis::aria2::nodes {

class A2server {
 public:
  // `down` with an `id` of 0 (or below) stands for every download of the user on this node;
  // `drive` is read by Add only.
  A2server(models::Aria2list node, models::Download down, models::Drive drive = {});

  // Hands the download to the node; "添加失败" when it refuses. Writes no row.
  std::optional<std::string> Add();
  // The node's answer changes only the rows in its `dids` that belong to user `uid` and to this
  // node: deleted (Cancel with `truedelete`), `status` 5 (Cancel), 2 (Pause), 1 (Unpause) or
  // `zcstatus` 0 (Rezhuancun). A refusal gives the fixed text followed by the node's `msg`.
  std::optional<std::string> Cancel(const std::string& uid);
  std::optional<std::string> Pause(const std::string& uid);
  std::optional<std::string> Unpause(const std::string& uid);
  std::optional<std::string> Rezhuancun(const std::string& uid);
  // Narrows the download to the files `fileids` (aria2's indexes, decimal from 1; anything else is
  // refused with "参数错误" before the node is asked). Writes no row.
  std::optional<std::string> Select(const std::string& uid, const std::vector<std::string>& fileids);

 private:
  std::optional<std::string> Command(const char* method, const std::string& uid);

  models::Aria2list node_;
  models::Download down_;
  models::Drive drive_;
};

// True when every index is a decimal number from 1 (no sign, no blank) and there is at least one.
bool DecimalIndexes(const std::vector<std::string>& fileids);

// How long a command waits for a node's answer (30 seconds; tests shorten it).
void SetCallDeadline(std::chrono::milliseconds deadline);

}  // namespace dravo::controller::apis::aria2::nodes
