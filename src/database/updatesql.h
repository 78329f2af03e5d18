#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/database.h"
#include "version.h"

// Schema migrations: the version steps that bring a database made by an older program to the
// current schema, in a fixed order, each on the configured engine.
namespace dravo::database {

inline constexpr const char* kProgramVersion = dravo::kVersion;

struct MigrationStep {
  const char* version;  // the step version V: it runs while the stored version is not newer
  bool sqlite;          // runs on SQLite
  bool mysql;           // runs on MySQL
};

// The 29 steps, oldest first.
const std::vector<MigrationStep>& MigrationSteps();

// Tables that came after the last version step. Every run that reaches the program's version
// makes them when missing (so a database of this version made before them gets them too), and
// a restored database that lacks them gets them.
const std::vector<std::string>& LaterTables();
// Creates the missing ones as the install script declares them, and widens the columns that grew
// since (the account password on MySQL). Throws DatabaseError.
void EnsureLaterTables(Executor& db);

struct MigrationResult {
  std::vector<std::string> ran;        // versions of the steps that ran, in order
  std::optional<std::string> failed;   // the version of the step that failed and stopped the run
  std::string error;                   // its error text
  // The version to store: kProgramVersion after a complete run; after a failure the version of
  // the last step that succeeded in this run (nullopt when none did: the stored one stays);
  // nullopt for a stored version newer than the program's, which is left as it is.
  std::optional<std::string> version;
};

// The schema version the database records (a row of dravo_fields that each step updates with its
// change); nullopt for a database made before it was recorded there.
std::optional<std::string> StoredSchemaVersion(Executor& db);
// Records `version` as the database's schema version (nothing on a database without dravo_fields,
// older than the record). Throws DatabaseError.
void WriteSchemaVersion(Executor& db, std::string_view version);

// Runs on `db` every step that the stored version still needs, for the engine word `sqltype`,
// printing each step's progress lines to `out`. A failing step stops the run there, so that the
// next start retries it. A step whose version equals the stored version may find its changes
// already made by the program that wrote that version; its failure is logged and the run goes on.
// A complete run ends with the silent corrections of stored rows that no step made (the rule
// path of the administrators' share list), which change nothing on a correct database; a MySQL
// database whose name columns cannot be brought to their binary, wider form (an account without
// ALTER) fails the run, naming the right.
// The stored version is the database's own record, or `config_version` (the settings file's
// copy) for a database without one. On SQLite each step runs in one transaction with the update
// of the record, so a step that fails leaves nothing of itself; on MySQL, where changes of tables
// commit at once, the record follows each step.
MigrationResult RunMigrations(DB& db, std::string_view sqltype, std::string_view config_version,
                              std::ostream& out);

// Start-up: migrates the process-wide handle as the configuration says and mirrors the version
// the database reached in the settings file's `version`. A failed step logs, stores the version reached, prints the local time
// and "升级数据库失败" on the error stream and ends the process with status 1. A failed write of
// the configuration prints "更新版本号失败" and returns (the steps run again at the next start).
// A database whose own record names a version newer than this program is refused: the reason on
// the error stream and in the error log, status 1, the database and the settings file unchanged.
void Updatesql();

}  // namespace dravo::database
