/*
 * Answers from one of two sources: outside a cluster a single entry built on the spot for this
 * server, inside one the stored server rows, each judged live by the age of its heartbeat. A
 * failed read of those rows becomes an HttpError, not an empty list.
 */
#include "controller/user/servers.h"

#include <chrono>
#include <ctime>

#include <nlohmann/json.hpp>

#include "database/database.h"
#include "database/lease.h"
#include "files/tree/journal.h"
#include "router/context.h"
#include "utils/error.h"

namespace dravo::controller::user {

void GetServerList(router::Context& c) {
  const std::string me = files::tree::ServerId();
  nlohmann::json list = nlohmann::json::array();
  if (!database::InCluster()) {
    // No server rows are read here, so the address is empty and both times are zero.
    list.push_back({{"id", me}, {"address", ""}, {"started", 0}, {"heartbeat", 0}, {"runner", true}, {"live", true},
                    {"self", true}});
    c.Envelope(1, "获取成功", {{"cluster", false}, {"list", list}});
    return;
  }
  std::vector<database::SiteServer> servers;
  try {
    servers = database::SiteServers(database::GetDB());
  } catch (const database::DatabaseError& e) {
    throw utils::HttpError("获取失败", e.what());
  }
  // Taken in milliseconds to match the heartbeats, and once, so that all rows are judged at the
  // same moment. A heartbeat exactly kHeartbeatLapseMs old still counts as live.
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  for (const auto& s : servers)
    list.push_back({{"id", s.id},
                    {"address", s.address},
                    {"started", s.started},
                    {"heartbeat", s.heartbeat},
                    {"runner", s.runner},
                    {"live", now - s.heartbeat <= database::kHeartbeatLapseMs},
                    {"self", s.id == me}});
  c.Envelope(1, "获取成功", {{"cluster", true}, {"list", list}});
}

}  // namespace dravo::controller::user
