/*
 * Reads the clock, writes a time as UTC text and reads such text back. Both directions meet in
 * TimePoint, a count of nanoseconds: the writer splits the count into calendar fields, and the
 * parser adds the fields up again. The parser takes more forms than the writer makes, such as a
 * space for the "T" or another offset, and folds the offset into the result, which therefore does
 * not remember it.
 */
#include "common/time.hpp"

#include <charconv>

namespace vantrel::time {

TimePoint now() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(Clock::now());
}

std::string format_rfc3339(TimePoint t) {
  using namespace std::chrono;
  // floor rounds towards the past, so the rest of the day is never negative, even before 1970. One
  // nanosecond before the epoch gives 1969-12-31 and a rest of 23:59:59.999999999.
  auto days = floor<std::chrono::days>(t);
  year_month_day ymd{days};
  auto rest = t - days;
  auto h = duration_cast<hours>(rest);
  rest -= h;
  auto m = duration_cast<minutes>(rest);
  rest -= m;
  auto s = duration_cast<seconds>(rest);
  rest -= s;
  auto ns = static_cast<std::uint32_t>(rest.count());
  // Every request's log row takes one of these: digits written in place.
  char text[] = "-00-00T00:00:00.000000000";
  // Fills from the right, so short values get leading zeros: 7 in width 2 becomes "07". Positions
  // count from the dash after the year, as the year is written separately below.
  auto put = [&](std::size_t at, std::size_t width, std::uint32_t value) {
    for (std::size_t i = at + width; i > at; value /= 10)
      text[--i] = static_cast<char>('0' + value % 10);
  };
  put(1, 2, static_cast<unsigned>(ymd.month()));
  put(4, 2, static_cast<unsigned>(ymd.day()));
  put(7, 2, static_cast<std::uint32_t>(h.count()));
  put(10, 2, static_cast<std::uint32_t>(m.count()));
  put(13, 2, static_cast<std::uint32_t>(s.count()));
  std::size_t length = 15;  // through the seconds; then ".", and 3, 6 or 9 digits
  if (ns != 0) {
    if (ns % 1'000'000 == 0)
      put(16, 3, ns / 1'000'000), length = 19;
    else if (ns % 1'000 == 0)
      put(16, 6, ns / 1'000), length = 22;
    else
      put(16, 9, ns), length = 25;
  }
  // Nanoseconds in 64 bits reach the years 1677 to 2262: always four digits.
  const int year = static_cast<int>(ymd.year());
  std::string out(4, '0');
  for (int i = 3, y = year; i >= 0; --i, y /= 10)
    out[static_cast<std::size_t>(i)] = static_cast<char>('0' + y % 10);
  out.append(text, length);
  out += "+00:00";
  return out;
}

std::string now_rfc3339() {
  return format_rfc3339(now());
}

namespace {

bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (std::size_t k = pos; k < pos + n; ++k) {
    if (s[k] < '0' || s[k] > '9') return false;
    out = out * 10 + (s[k] - '0');
  }
  return true;
}

}  // namespace

std::optional<TimePoint> parse_rfc3339(std::string_view s) {
  using namespace std::chrono;
  int y, mo, d, h, mi, se;
  // The length test must come before single characters are indexed. 20 is the shortest full form:
  // 19 characters through the seconds, plus "Z".
  if (!digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') ||
      !digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' ||
      !digits(s, 17, 2, se)) {
    return std::nullopt;
  }
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  if (!ymd.ok() || h > 23 || mi > 59 || se > 60) return std::nullopt;
  std::size_t p = 19;
  std::int64_t nanos = 0;
  if (p < s.size() && s[p] == '.') {
    ++p;
    std::size_t start = p;
    // scale counts the decimal places still open. ".5" leaves nanos at 5 and scale at 8, and eight
    // more factors of ten make 500000000. Digits after the ninth are read but dropped.
    int scale = 9;
    while (p < s.size() && s[p] >= '0' && s[p] <= '9') {
      if (scale > 0) {
        nanos = nanos * 10 + (s[p] - '0');
        --scale;
      }
      ++p;
    }
    if (p == start) return std::nullopt;
    while (scale-- > 0) nanos *= 10;
  }
  if (p >= s.size()) return std::nullopt;
  int offset_minutes = 0;
  if (s[p] == 'Z' || s[p] == 'z') {
    ++p;
  } else if (s[p] == '+' || s[p] == '-') {
    int oh, om;
    if (!digits(s, p + 1, 2, oh) || p + 3 >= s.size() || s[p + 3] != ':' ||
        !digits(s, p + 4, 2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    offset_minutes = (oh * 60 + om) * (s[p] == '-' ? -1 : 1);
    p += 6;
  } else {
    return std::nullopt;
  }
  if (p != s.size()) return std::nullopt;
  if (se == 60) se = 59;  // a leap second is read as the second before it
  // Local time minus its offset is UTC: 12:00 at +02:00 becomes 10:00.
  TimePoint t = sys_days{ymd} + hours{h} + minutes{mi} + seconds{se} + nanoseconds{nanos} -
                minutes{offset_minutes};
  return t;
}

std::int64_t to_epoch_ms(TimePoint t) {
  // The cast truncates towards zero: 1999999 ns is 1 ms, and -1 ns is 0 ms.
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

std::int64_t now_epoch_ms() {
  return to_epoch_ms(now());
}

}  // namespace vantrel::time
