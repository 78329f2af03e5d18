#pragma once

#include <chrono>
#include <cstdint>

#include "models/models.h"

// Remote download nodes (rows of dravo_aria2): one supervisor per node keeps a Ping stream open,
// sends heartbeats, keeps the row's `online`, `fuzai` and `version` current, mirrors the node's
// downloads into their rows, tells the owners, and registers what the node stored in the drives.
namespace dravo::controller::apis::aria2::nodes {

// Loads every node and starts its supervisor; logs "暂无远程下载节点" when the nodes cannot be
// read. Needs the open database. Returns at once.
void Init();

// Starts supervising `node` (the row as read now; later edits do not reach it) and returns at
// once. A supervisor already running for that node id is stopped first: the new one dials only
// once the old one has ended, so a node never has two live cycles.
void NewAria2list(const models::Aria2list& node);

// Stops the supervisor of node `id`, if any, and waits until it has ended: nothing more is written
// for that node afterwards.
void StopAria2list(int64_t id);

// True while a supervisor runs for node `id`.
bool Supervised(int64_t id);

// The heartbeat period (5 seconds) and the pause before a cycle after a failure (5 seconds);
// tests shorten them.
void SetSupervisorTiming(std::chrono::milliseconds heartbeat, std::chrono::milliseconds pause);

}  // namespace dravo::controller::apis::aria2::nodes
