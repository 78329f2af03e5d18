/*
 * Turns a cron line into sets of allowed minutes, hours, days, months and weekdays, or an "@every"
 * line into a fixed interval, and finds the next time that fits. Parse builds the schedule and
 * gives nullopt for a bad line; Next then walks forward in local time, asking DayMatches about the
 * day. Next returns 0 when it finds no time, so callers must test for that.
 */
#include "controller/indexing/cron.h"

#include <cctype>
#include <sstream>
#include <vector>

namespace dravo::controller::indexing {

namespace {

// Digits only, so signs and blanks fail; the limit of four digits keeps stoi from overflowing.
bool ParseInt(const std::string& s, int& out) {
  if (s.empty() || s.size() > 4) return false;
  for (char c : s)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  out = std::stoi(s);
  return true;
}

// One field into `bits` over [lo, hi]; `any` tells whether it was a bare "*" (or "?").
template <size_t N>
bool ParseField(const std::string& field, int lo, int hi, std::bitset<N>& bits, bool* any = nullptr) {
  if (any) *any = field == "*" || field == "?";
  std::stringstream ss(field);
  std::string item;
  bool some = false;
  while (std::getline(ss, item, ',')) {
    int step = 1;
    const bool stepped = item.find('/') != std::string::npos;
    if (auto slash = item.find('/'); slash != std::string::npos) {
      if (!ParseInt(item.substr(slash + 1), step) || step < 1) return false;
      item = item.substr(0, slash);
    }
    int a = lo, b = hi;
    if (item != "*" && item != "?") {
      if (auto dash = item.find('-'); dash != std::string::npos) {
        if (!ParseInt(item.substr(0, dash), a) || !ParseInt(item.substr(dash + 1), b)) return false;
      } else {
        if (!ParseInt(item, a)) return false;
        // "5/15" runs from 5 to the end of the range.
        b = stepped ? hi : a;
      }
    }
    if (a < lo || b > hi || a > b) return false;
    // "10-30/10" sets 10, 20 and 30. The range check above keeps v inside the bit set.
    for (int v = a; v <= b; v += step) bits.set(static_cast<size_t>(v));
    some = true;
  }
  return some;
}

// "1h30m", "600s": hours, minutes and seconds, each at most once, in that order.
int64_t ParseDuration(const std::string& s) {
  int64_t total = 0;
  size_t i = 0;
  std::string units = "hms";
  size_t next_unit = 0;
  while (i < s.size()) {
    size_t j = i;
    while (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j]))) ++j;
    if (j == i || j == s.size() || j - i > 9) return 0;
    const int64_t n = std::stoll(s.substr(i, j - i));
    // Searching from next_unit enforces the order: "1h30m" gives 3600 + 1800 = 5400, while "30m1h"
    // finds no h after m and returns 0, the failure value.
    const size_t u = units.find(s[j], next_unit);
    if (u == std::string::npos) return 0;
    total += n * (u == 0 ? 3600 : u == 1 ? 60 : 1);
    next_unit = u + 1;
    i = j + 1;
  }
  return total;
}

}  // namespace

std::optional<CronSchedule> CronSchedule::Parse(const std::string& spec) {
  std::string fields = spec;
  if (spec.rfind("@every ", 0) == 0) {
    CronSchedule c;
    c.every_ = ParseDuration(spec.substr(7));
    if (c.every_ <= 0) return std::nullopt;
    return c;
  }
  if (spec == "@yearly" || spec == "@annually") fields = "0 0 1 1 *";
  else if (spec == "@monthly") fields = "0 0 1 * *";
  else if (spec == "@weekly") fields = "0 0 * * 0";
  else if (spec == "@daily" || spec == "@midnight") fields = "0 0 * * *";
  else if (spec == "@hourly") fields = "0 * * * *";
  std::istringstream in(fields);
  std::vector<std::string> f;
  for (std::string w; in >> w;) f.push_back(w);
  if (f.size() != 5) return std::nullopt;
  CronSchedule c;
  if (!ParseField(f[0], 0, 59, c.minute_) || !ParseField(f[1], 0, 23, c.hour_) ||
      !ParseField(f[2], 1, 31, c.dom_, &c.dom_any_) || !ParseField(f[3], 1, 12, c.month_) ||
      !ParseField(f[4], 0, 7, c.dow_, &c.dow_any_))
    return std::nullopt;
  // Sunday may be written 0 or 7, but tm_wday only gives 0 to 6.
  if (c.dow_.test(7)) c.dow_.set(0);
  return c;
}

bool CronSchedule::DayMatches(const std::tm& t) const {
  const bool dom = dom_.test(static_cast<size_t>(t.tm_mday));
  const bool dow = dow_.test(static_cast<size_t>(t.tm_wday));
  // Both restricted: either one fires (the cron rule); otherwise the restricted one decides.
  if (!dom_any_ && !dow_any_) return dom || dow;
  // An unrestricted field has all its bits set, so the and leaves the decision to the other one.
  return dom && dow;
}

std::time_t CronSchedule::Next(std::time_t after) const {
  if (every_ > 0) return after + every_;
  // Moves to the next full minute, strictly later than the start: 125 and 120 both give 180.
  std::time_t t = after - after % 60 + 60;
  std::tm tm{};
  localtime_r(&t, &tm);
  auto normalise = [&] {
    // With -1 mktime works out daylight saving itself; it also carries overflow, such as day 32
    // into the next month.
    tm.tm_isdst = -1;
    t = std::mktime(&tm);
    localtime_r(&t, &tm);
  };
  // Five years of days, hours and minutes bound the search.
  for (int guard = 0; guard < 200000; ++guard) {
    // The largest unit is tested first, and each step resets the smaller ones so no earlier match
    // is skipped. For "30 2 * * *" from 10:05, hours advance to 02:00 the next day, then minutes
    // to 02:30.
    if (!month_.test(static_cast<size_t>(tm.tm_mon + 1))) {
      tm.tm_mon += 1, tm.tm_mday = 1, tm.tm_hour = 0, tm.tm_min = 0;
    } else if (!DayMatches(tm)) {
      tm.tm_mday += 1, tm.tm_hour = 0, tm.tm_min = 0;
    } else if (!hour_.test(static_cast<size_t>(tm.tm_hour))) {
      tm.tm_hour += 1, tm.tm_min = 0;
    } else if (!minute_.test(static_cast<size_t>(tm.tm_min))) {
      tm.tm_min += 1;
    } else {
      return t;
    }
    normalise();
  }
  // Reached for dates that never come, such as 30 February.
  return 0;
}

}  // namespace dravo::controller::indexing
