// Personal notes: every statement is bound to the caller's own rows.
#include "controller/docs/docs.h"

#include <ctime>
#include <optional>

#include <nlohmann/json.hpp>

#include "controller/apis/common.h"
#include "database/database.h"
#include "database/schema.h"
#include "database/unit.h"
#include "models/storage.h"
#include "router/bind.h"
#include "router/context.h"
#include "utils/error.h"
#include "router/request.h"
#include "utils/paging.h"

namespace dravo::controller::docs {

namespace {

using utils::HttpError;

// The digits of `s` from `at`, `n` of them; nullopt when any is not a digit.
std::optional<int> Digits(const std::string& s, std::size_t at, std::size_t n) {
  // A string that ends early counts as a non-digit. Callers ask for at most four digits, so the
  // value cannot overflow.
  int v = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

// 00:00 local time of that day, Unix seconds; nullopt for a day that does not exist.
std::optional<int64_t> LocalMidnight(int year, int month, int day) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  // -1 lets the library work out whether daylight saving time applies on that day.
  tm.tm_isdst = -1;
  const std::time_t t = std::mktime(&tm);
  // mktime does not refuse impossible days but moves them on: 30 February 2023 becomes 2 March.
  // Comparing the fields with the input afterwards is what detects this.
  if (t == static_cast<std::time_t>(-1) || tm.tm_year != year - 1900 || tm.tm_mon != month - 1 || tm.tm_mday != day) {
    return std::nullopt;
  }
  return static_cast<int64_t>(t);
}

// "YYYY-MM-DD" to the start of that day.
std::optional<int64_t> DayStart(const std::string& s) {
  // The length is tested first, so the fixed positions below it exist. "2024-1-5" is refused
  // because both month and day need two digits.
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  auto y = Digits(s, 0, 4), m = Digits(s, 5, 2), d = Digits(s, 8, 2);
  if (!y || !m || !d || *y < 1970) return std::nullopt;
  return LocalMidnight(*y, *m, *d);
}

// "YYYY-MM" to [the month's start, the next month's start).
std::optional<std::pair<int64_t, int64_t>> MonthRange(const std::string& s) {
  if (s.size() != 7 || s[4] != '-') return std::nullopt;
  auto y = Digits(s, 0, 4), m = Digits(s, 5, 2);
  // The month is checked here because the next month is computed from it before any day is
  // validated.
  if (!y || !m || *m < 1 || *m > 12 || *y < 1970) return std::nullopt;
  auto start = LocalMidnight(*y, *m, 1);
  // December rolls over to the next year: "2024-12" gives 1 December 2024 to 1 January 2025.
  auto next = *m == 12 ? LocalMidnight(*y + 1, 1, 1) : LocalMidnight(*y, *m + 1, 1);
  if (!start || !next) return std::nullopt;
  return std::make_pair(*start, *next);
}

// Input that cannot be bound ends the request with status 400, so callers always get a note.
// Whether its fields make sense is left to them.
models::Notes BindNote(router::Context& c) {
  std::string why;
  auto note = router::BindLenient<models::Notes>(c, &why);
  if (!note) throw HttpError(400, -1, "数据提交错误", why);
  return *note;
}

// Lets the edit and the delete report a foreign or unknown id. Their own statements would simply
// match no row and look like a success.
bool OwnNote(int64_t id, int64_t uid) {
  const auto row = database::OrFail("信息错误", [&] {
    return database::GetDB().QueryOne("select id from dravo_notes where id=? and uid=?", id, uid);
  });
  return row.has_value();
}

}  // namespace

void GetNotesList(router::Context& c) {
  const auto req = apis::BindFileReq(c);
  const int64_t uid = router::UserID(c);
  std::string sql = "select id,title,content,addtime,feel,feeling,weather from dravo_notes where uid=?";
  // Values are added in the order in which the conditions are appended to the statement.
  std::vector<database::Value> params{uid};
  if (!req.month.empty()) {
    const auto range = MonthRange(req.month);
    // A month that does not parse matches no note.
    if (!range) return c.JSON(200, {{"status", 1}, {"msg", "获取成功"}, {"data", nlohmann::json::array()}});
    // The end is exclusive, so a note of the first day of the next month is not listed in both
    // months.
    sql += " and addtime>=? and addtime<?";
    params.emplace_back(range->first);
    params.emplace_back(range->second);
  }
  if (!req.keywords.empty()) {
    sql += " and title like ?";
    params.emplace_back("%" + req.keywords + "%");
  }
  const int64_t limit = req.limit <= 0 ? 50 : req.limit;
  const int64_t offset = utils::PageOffset(req.page, limit);
  // `addtime` is the midnight of the note's day, so notes of one day tie. The id breaks the tie
  // with the newest first and keeps the pages from overlapping.
  sql += " order by addtime desc, id desc limit ?,?";
  params.emplace_back(offset);
  params.emplace_back(limit);
  std::vector<models::Notes> notes;
  database::OrFail("获取失败", [&] {
    for (const auto& row : database::GetDB().QueryValues(sql, params)) {
      models::Notes n;
      FromRow(row, n);
      notes.push_back(std::move(n));
    }
  });
  nlohmann::json data = nlohmann::json::array();
  for (const auto& n : notes) data.push_back(n);
  c.JSON(200, {{"status", 1}, {"msg", "获取成功"}, {"data", data}});
}

void SaveNote(router::Context& c) {
  const auto note = BindNote(c);
  const int64_t uid = router::UserID(c);
  // Content is required, while the title may be empty and is only checked against the size of its
  // column.
  if (note.content.empty()) throw HttpError("内容不能有空");
  database::RequireFits("dravo_notes", "title", note.title, "标题");
  // A note belongs to a day the client names; without one there is nothing to file it under.
  const auto day = DayStart(note.addtimefmt);
  if (!day) throw HttpError("数据提交错误", "addtimefmt " + note.addtimefmt);
  // `addtime` holds the day the client chose and `edittime` the moment of saving, so a note can be
  // written for a past day.
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  auto& db = database::GetDB();
  // A positive id edits that note; zero or a negative id adds a new one.
  if (note.id > 0) {
    if (!OwnNote(note.id, uid)) throw HttpError("信息错误", "no note " + std::to_string(note.id) + " of user " + std::to_string(uid));
    database::OrFail("修改失败", [&] {
      // The user is repeated in the condition, so the statement itself stays within the caller's
      // rows and does not lean on the check before it.
      db.Exec("update dravo_notes set title=?,content=?,feel=?,addtime=?,edittime=? where id=? and uid=?", note.title,
              note.content, note.feel, *day, now, note.id, uid);
    });
    return c.JSON(200, {{"status", 1}, {"msg", "修改成功"}});
  }
  database::OrFail("添加失败", [&] {
    db.Exec("insert into dravo_notes (uid,title,content,feel,addtime,edittime) values (?,?,?,?,?,?)", uid, note.title,
            note.content, note.feel, *day, now);
  });
  c.JSON(200, {{"status", 1}, {"msg", "添加成功"}});
}

void DeleteNote(router::Context& c) {
  const auto note = BindNote(c);
  const int64_t uid = router::UserID(c);
  // Unlike in SaveNote, an id that is not positive is an error here, as there is no note to name.
  if (note.id <= 0) throw HttpError("数据提交错误");
  if (!OwnNote(note.id, uid)) throw HttpError("信息错误", "no note " + std::to_string(note.id) + " of user " + std::to_string(uid));
  database::OrFail("删除失败", [&] { database::GetDB().Exec("delete from dravo_notes where id=? and uid=?", note.id, uid); });
  c.JSON(200, {{"status", 1}, {"msg", "删除成功"}});
}

}  // namespace dravo::controller::docs
