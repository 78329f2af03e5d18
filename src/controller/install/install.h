#pragma once

#include <string>

namespace dravo::router {
class Context;
}

// First-run installation of a fresh system, and the agent catalogue import.
namespace dravo::controller::install {

// POST /api/confirminstall: writes the settings, creates the schema, the administrator with its
// group membership and 1 TiB local drive, sets up the services start-up skipped, writes
// conf/install.lock. Refused ("已初始化") when the lock file exists or the database already holds
// an administrator; one installation runs at a time.
void ConfirmInstall(router::Context& ctx);

// GET /initagents (administrator): imports data/agents-zh.json of the working directory (the
// catalogue carried in the program when that file is absent) into the agent tables.
void InitAgents(router::Context& ctx);

// The services that start-up of an installed system sets up and the installation sets up in the
// running process: cache store, remote download nodes, indexing schedule, link signer.
void StartInstalledServices();

// Installs the process-wide link signer (and the document thumbnails' one) made with the
// settings' `passwordkey`; a restore that brought another secret calls it again.
void InstallLinkSigner();

}  // namespace dravo::controller::install
