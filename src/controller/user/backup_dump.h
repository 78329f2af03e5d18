#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/database.h"

// The MySQL dump of a backup ("mysql.sql") and the checks a dump passes before a restore runs it.
//
// The dump is one text of statements, each ended by ";":
//   SET FOREIGN_KEY_CHECKS = 0;
//   DROP TABLE IF EXISTS t; CREATE TABLE `t` (... every column, key and constraint ...) ENGINE=...;
//   insert into t values('1','a\'b',NULL); ...          (for every system table)
//   SET FOREIGN_KEY_CHECKS = 1;
// Values are quoted texts with backslash escapes, so the dump is read back only on a connection
// whose sql_mode keeps backslash escapes (the MySQL default).
namespace dravo::controller::user::backup {

// The system's own tables: "dravo_" followed by lower-case letters, digits and "_".
bool IsSystemTable(std::string_view name);

// A value as a quoted text literal: backslash, both quotes, NUL, CR, LF and Ctrl-Z escaped.
std::string QuoteValue(std::string_view value);

// The statements of a dump: split at each ";" outside quoted texts and names (a backslash in a
// quoted text escapes the next character), blanks around each trimmed, empty ones dropped.
std::vector<std::string> SplitStatements(std::string_view text);

// Why `statement` is not of the dump's own form, nullopt when it is. Accepted: SET
// FOREIGN_KEY_CHECKS = 0 or 1; DROP TABLE IF EXISTS of a system table; CREATE TABLE of a system
// table with columns, keys and constraints (references only to system tables) and the plain table
// options (engine, character set, collation, auto-increment, row format, comment); INSERT INTO a
// system table of rows of literal values (texts, numbers, NULL). Comments are refused.
std::optional<std::string> CheckStatement(std::string_view statement);

// True when the session's sql_mode reads backslash escapes in quoted texts.
bool KeepsBackslashEscapes(database::Executor& db);

// Writes the dump of the system tables of the connected MySQL database to `path` (mode 0600).
// Throws std::runtime_error (the database's or the file's error).
void Backupmysql(database::Executor& db, const std::filesystem::path& path);

}  // namespace dravo::controller::user::backup
