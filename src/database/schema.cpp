/*
 * Serves the SQL scripts and the agent list embedded in the program, creates the tables from them
 * and loads agents. The install scripts are also read as text: TableDefinition cuts one table's
 * statement out of them, and ReadWidths collects the varchar lengths behind ColumnWidth and
 * RequireFits, so both engines follow the limits of the MySQL script. Both readers depend on how
 * the scripts are laid out and quoted. Creation and import turn database errors into a StepError
 * that names the failed step.
 */
#include "database/schema.h"

#include <ctime>
#include <map>

#include <nlohmann/json.hpp>

#include "database/indexes.h"
#include "utils/error.h"
#include "utils/embed.h"

namespace dravo::embedded {
const std::vector<utils::EmbeddedFile>& sql_scripts();
const std::vector<utils::EmbeddedFile>& updatesql_scripts();
}  // namespace dravo::embedded

namespace dravo::database {

std::optional<std::string_view> SchemaScript(std::string_view sqltype) {
  if (sqltype != "sqlite" && sqltype != "mysql") return std::nullopt;
  const auto* f = utils::FindEmbedded(embedded::sql_scripts(), std::string(sqltype) + ".sql");
  if (!f) return std::nullopt;
  return f->view();
}

std::optional<std::string_view> UpdateScript(std::string_view name) {
  const auto* f = utils::FindEmbedded(embedded::updatesql_scripts(), name);
  if (!f) return std::nullopt;
  return f->view();
}

// Descending order puts utf8mb4_nopad_bin before utf8mb4_0900_bin, and the first row wins. Both
// count trailing spaces when comparing, which utf8mb4_bin ignores; that one remains when the
// server has neither.
std::string NamesCollation(Executor& db) {
  const auto rows = db.Query(
      "SELECT COLLATION_NAME AS c FROM information_schema.COLLATIONS WHERE COLLATION_NAME IN "
      "('utf8mb4_nopad_bin','utf8mb4_0900_bin') ORDER BY COLLATION_NAME DESC");
  return rows.empty() ? std::string("utf8mb4_bin") : rows.front().Text("c");
}

std::string WithNamesCollation(std::string_view script, std::string_view collation) {
  constexpr std::string_view kBin = "utf8mb4_bin";
  std::string out;
  out.reserve(script.size());
  for (std::size_t at = 0;;) {
    const auto hit = script.find(kBin, at);
    if (hit == std::string_view::npos) {
      out.append(script.substr(at));
      return out;
    }
    out.append(script.substr(at, hit - at));
    out.append(collation);
    // The search goes on in the source after the hit, so inserted text is never scanned again.
    at = hit + kBin.size();
  }
}

// sqltype picks the script while db.engine() decides on the collation, so the two must name the
// same engine.
void RunSchemaScript(Executor& db, std::string_view sqltype) {
  auto script = SchemaScript(sqltype);
  if (!script) throw StepError("读取sql文件失败", "no script for " + std::string(sqltype));
  try {
    if (db.engine() == Engine::Mysql)
      db.ExecScript(WithNamesCollation(*script, NamesCollation(db)));
    else
      db.ExecScript(*script);
    // A fresh schema comes with the indexes of its look-ups and the planner statistics of a
    // grown drive, so that its first thousand uploads are planned as its millionth.
    EnsureIndexes(db);
  } catch (const DatabaseError& e) {
    throw StepError("创建数据表失败", e.what());
  }
}

std::string TableDefinition(Engine engine, std::string_view table) {
  const bool sqlite = engine == Engine::Sqlite;
  auto script = SchemaScript(sqlite ? "sqlite" : "mysql");
  if (!script) throw std::out_of_range("no install script");
  const std::string q = sqlite ? "\"" : "`";
  // The closing quote and " (" belong to the search, so dravo_llm_agent does not match
  // dravo_llm_agent_group.
  const std::string head = "CREATE TABLE " + q + std::string(table) + q + " (";
  const auto begin = script->find(head);
  if (begin == std::string_view::npos) throw std::out_of_range("no table " + std::string(table));
  // The statement ends at the first ";" that closes a line; a ";" inside a line does not cut it
  // short.
  const auto end = script->find(";\n", begin);
  return std::string(script->substr(begin, end - begin));
}

namespace {

// table -> column -> declared length, from the `CREATE TABLE` blocks of the MySQL script.
using Widths = std::map<std::string, std::map<std::string, std::size_t, std::less<>>, std::less<>>;

// Walks the script line by line; table holds the name of the block being read and is empty outside
// one.
Widths ReadWidths() {
  Widths out;
  auto script = SchemaScript("mysql");
  if (!script) return out;
  std::string_view rest = *script;
  std::string table;
  while (!rest.empty()) {
    const auto eol = rest.find('\n');
    std::string_view line = rest.substr(0, eol);
    rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
    if (line.rfind("CREATE TABLE `", 0) == 0) {
      // 14 is the length of "CREATE TABLE `", so the name starts there.
      const auto end = line.find('`', 14);
      table = end == std::string_view::npos ? "" : std::string(line.substr(14, end - 14));
      continue;
    }
    // Without this, lines after the block, such as inserts, would be read as columns of the last
    // table.
    if (line.rfind(")", 0) == 0) table.clear();
    if (table.empty()) continue;
    const auto open = line.find('`');
    const auto close = open == std::string_view::npos ? open : line.find('`', open + 1);
    const auto type = close == std::string_view::npos ? close : line.find("varchar(", close);
    // Only spaces may stand between the quoted name and its type, so a "varchar(" later in the
    // line, in a column comment for example, is not taken as the width.
    if (type == std::string_view::npos || line.substr(close + 1, type - close - 1).find_first_not_of(' ') !=
                                              std::string_view::npos)
      continue;
    std::size_t n = 0;
    // Reads the digits after the 8 characters of "varchar(": 255 builds up as 2, 25, 255.
    for (std::size_t i = type + 8; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) n = n * 10 + (line[i] - '0');
    if (n > 0) out[table][std::string(line.substr(open + 1, close - open - 1))] = n;
  }
  return out;
}

// Characters as MySQL counts them in utf8mb4: UTF-8 sequences, not bytes.
std::size_t Characters(std::string_view text) {
  // Continuation bytes (10xxxxxx) are skipped: "é" has two bytes and counts as 1, a four-byte
  // emoji also as 1.
  std::size_t n = 0;
  for (unsigned char ch : text)
    if ((ch & 0xC0) != 0x80) ++n;
  return n;
}

}  // namespace

std::optional<std::size_t> ColumnWidth(std::string_view table, std::string_view column) {
  // The script is parsed once, on the first call, and the result is kept for the life of the
  // process.
  static const Widths widths = ReadWidths();
  auto t = widths.find(table);
  if (t == widths.end()) return std::nullopt;
  auto c = t->second.find(column);
  if (c == t->second.end()) return std::nullopt;
  return c->second;
}

void RequireFits(std::string_view table, std::string_view column, std::string_view text, std::string_view label) {
  const auto width = ColumnWidth(table, column);
  // A text of exactly the declared width passes. An unknown table or column passes any text, so a
  // misspelt name turns the check off.
  if (!width || Characters(text) <= *width) return;
  throw utils::HttpError(std::string(label) + "不能超过" + std::to_string(*width) + "个字符",
                          std::string(table) + "." + std::string(column) + " is " + std::to_string(*width) + " wide");
}

std::string_view BundledAgentCatalogue() {
  const auto* f = utils::FindEmbedded(embedded::sql_scripts(), "agents-zh.json");
  // The fallback is a valid empty list, so importing it adds no agents instead of failing to
  // parse.
  return f ? f->view() : std::string_view("[]");
}

namespace {

struct AgentEntry {
  std::string name, description, emoji, prompt;
  std::vector<std::string> group;
};

// One malformed entry rejects the whole list. Missing or null keys leave their field empty, while
// a value of the wrong type throws.
std::vector<AgentEntry> ParseCatalogue(std::string_view text) {
  std::vector<AgentEntry> out;
  try {
    const auto list = nlohmann::json::parse(text);
    if (!list.is_array()) throw std::runtime_error("the catalogue is not a JSON list");
    for (const auto& e : list) {
      if (!e.is_object()) throw std::runtime_error("an entry is not a JSON object");
      AgentEntry a;
      auto text_of = [&](const char* key, std::string& into) {
        // contains() must come first: operator[] on a const object requires the key to exist.
        if (e.contains(key) && !e[key].is_null()) into = e[key].get<std::string>();
      };
      text_of("name", a.name);
      text_of("description", a.description);
      text_of("emoji", a.emoji);
      text_of("prompt", a.prompt);
      if (e.contains("group") && !e["group"].is_null()) a.group = e["group"].get<std::vector<std::string>>();
      out.push_back(std::move(a));
    }
  } catch (const std::exception& e) {
    throw StepError("解析文件失败", e.what());
  }
  return out;
}

}  // namespace

int ImportAgents(DB& db, std::string_view catalogue_json) {
  const auto entries = ParseCatalogue(catalogue_json);
  // Parsing is already done, so a bad catalogue opens no transaction. The optional lets the
  // constructor's error be caught here while the transaction outlives the try block; any later
  // throw leaves before Commit.
  std::optional<Transaction> tx;
  try {
    tx.emplace(db);
  } catch (const TransactionError& e) {
    throw StepError("建立事务失败", e.what());
  }
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  for (const auto& a : entries) {
    ExecResult r;
    try {
      r = tx->Exec(
          "insert into dravo_llm_agent (title,description,emoji,modeloptions,prompt,status,addtime) "
          "values (?,?,?,?,?,?,?)",
          a.name, a.description, a.emoji, "{}", a.prompt, 1, now);
    } catch (const DatabaseError& e) {
      throw StepError("插入失败", e.what());
    }
    if (r.last_insert_id <= 0) throw StepError("插入失败1", "no id for the new agent");
    std::vector<Row> groups;
    // An entry without groups skips the query, because MySQL rejects an empty "in ()".
    if (!a.group.empty()) {
      std::vector<Value> titles(a.group.begin(), a.group.end());
      try {
        // A title without a category yields no row and is passed over silently; a title repeated
        // in the list still returns its category once.
        groups = tx->QueryValues(
            "select id from dravo_llm_agent_group where title in (" + Placeholders(titles.size()) + ")", titles);
      } catch (const DatabaseError& e) {
        throw StepError("插入失败2", e.what());
      }
    }
    for (const auto& g : groups) {
      try {
        tx->Exec("insert into dravo_llm_agent_group_link (agentid,groupid) values (?,?)", r.last_insert_id,
                 g.Int("id"));
        // Raised once per link row and in the same transaction, so the count and the links change
        // together.
        tx->Exec("update dravo_llm_agent_group set agentcount=agentcount+1 where id=?", g.Int("id"));
      } catch (const DatabaseError& e) {
        throw StepError("插入失败3", e.what());
      }
    }
  }
  try {
    tx->Commit();
  } catch (const TransactionError& e) {
    throw StepError("提交事务失败", e.what());
  }
  return static_cast<int>(entries.size());
}

}  // namespace dravo::database
