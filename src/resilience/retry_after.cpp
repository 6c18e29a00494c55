/*
 * Turns a Retry-After header into seconds to wait. `retry_after` first tries the value as a plain
 * number and only then as a date, whose distance from `now` it measures. `parse_rfc2822` walks the
 * text once with a `Scanner`, gives up at the first token that does not fit, checks the ranges and
 * the day name, and then builds the UTC instant. An empty result thus means absent or unreadable
 * alike.
 */
#include "resilience/retry_after.hpp"

#include <array>
#include <cctype>

namespace vantrel::resilience {
namespace {

constexpr std::array<std::string_view, 7> kDays = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};
constexpr std::array<std::string_view, 12> kMonths = {"jan", "feb", "mar", "apr", "may", "jun",
                                                      "jul", "aug", "sep", "oct", "nov", "dec"};

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so a leap day falls at a year's end and needs no special case.
  // 1970-01-01 becomes year 1969 with day 306: era 4, year of era 369, day of era 135080, and 4 *
  // 146097 + 135080 - 719468 = 0.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

unsigned days_in_month(std::int64_t y, unsigned m) {
  static constexpr unsigned kLengths[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : kLengths[m - 1];
}

// A cursor over the date text; folding white space between tokens is skipped.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  void skip_space() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\r' || s_[i_] == '\n'))
      ++i_;
  }
  bool at_end() const { return i_ >= s_.size(); }
  bool eat(char c) {
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  // Up to `max` digits, at least `min`.
  std::optional<std::int64_t> number(std::size_t min, std::size_t max,
                                     std::size_t* count = nullptr) {
    std::size_t start = i_;
    std::int64_t v = 0;
    // Digits past `max` stay in the text for the next token to trip over: a day of "100" reads as
    // 10, and the month then finds "0".
    while (i_ < s_.size() && i_ - start < max && std::isdigit(static_cast<unsigned char>(s_[i_]))) {
      v = v * 10 + (s_[i_] - '0');
      ++i_;
    }
    if (i_ - start < min) return std::nullopt;
    if (count) *count = i_ - start;
    return v;
  }
  std::string word() {
    std::string w;
    while (i_ < s_.size() && std::isalpha(static_cast<unsigned char>(s_[i_]))) {
      w += static_cast<char>(std::tolower(static_cast<unsigned char>(s_[i_])));
      ++i_;
    }
    return w;
  }
  char peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
};

template <std::size_t N>
std::optional<unsigned> index_of(const std::array<std::string_view, N>& names, std::string_view w) {
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == w) return static_cast<unsigned>(i);
  }
  return std::nullopt;
}

// Offset east of UTC in minutes for a zone name; obsolete military letters
// mean an unknown zone, read as UTC as RFC 2822 asks.
std::optional<int> zone_offset(std::string_view w) {
  if (w == "ut" || w == "utc" || w == "gmt" || w == "z") return 0;
  if (w == "edt") return -4 * 60;
  if (w == "est" || w == "cdt") return -5 * 60;
  if (w == "cst" || w == "mdt") return -6 * 60;
  if (w == "mst" || w == "pdt") return -7 * 60;
  if (w == "pst") return -8 * 60;
  if (w.size() == 1 && w != "j") return 0;
  return std::nullopt;
}

std::optional<std::uint64_t> parse_seconds(std::string_view v) {
  if (v.starts_with('+')) v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests the next step before taking it. With n = 1844674407370955161 a 5 still fits (the
    // 64-bit maximum) and a 6 is refused.
    if (n > (UINT64_MAX - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

}  // namespace

std::optional<std::chrono::system_clock::time_point> parse_rfc2822(std::string_view text) {
  Scanner in(text);
  in.skip_space();
  std::optional<unsigned> weekday;
  if (std::isalpha(static_cast<unsigned char>(in.peek()))) {
    weekday = index_of(kDays, in.word());
    if (!weekday) return std::nullopt;
    in.skip_space();
    if (!in.eat(',')) return std::nullopt;
    in.skip_space();
  }
  auto day = in.number(1, 2);
  if (!day) return std::nullopt;
  in.skip_space();
  auto month = index_of(kMonths, in.word());
  if (!month) return std::nullopt;
  in.skip_space();
  std::size_t year_digits = 0;
  auto year = in.number(2, 9, &year_digits);
  if (!year) return std::nullopt;
  // Obsolete two- and three-digit years.
  if (year_digits == 2) *year += *year < 50 ? 2000 : 1900;
  if (year_digits == 3) *year += 1900;
  in.skip_space();
  auto hour = in.number(2, 2);
  if (!hour || !in.eat(':')) return std::nullopt;
  auto minute = in.number(2, 2);
  if (!minute) return std::nullopt;
  std::int64_t second = 0;
  if (in.eat(':')) {
    auto s = in.number(2, 2);
    if (!s) return std::nullopt;
    second = *s;
  }
  in.skip_space();
  int offset = 0;
  if (in.peek() == '+' || in.peek() == '-') {
    bool negative = in.peek() == '-';
    in.eat(in.peek());
    auto hhmm = in.number(4, 4);
    if (!hhmm || *hhmm % 100 > 59) return std::nullopt;
    // "+0530" gives 5 * 60 + 30 = 330 and "-0700" gives -420; the offset is subtracted below,
    // since local time east of UTC runs ahead.
    offset = static_cast<int>(*hhmm / 100 * 60 + *hhmm % 100) * (negative ? -1 : 1);
  } else {
    auto zone = zone_offset(in.word());
    if (!zone) return std::nullopt;
    offset = *zone;
  }
  in.skip_space();
  if (!in.at_end()) return std::nullopt;

  unsigned m = *month + 1;
  // The month comes from the name table, so it is in range here. Second 60 is accepted, as for a
  // leap second, and counts as the first second of the next minute.
  if (*day < 1 || *day > days_in_month(*year, m) || *hour > 23 || *minute > 59 || second > 60) {
    return std::nullopt;
  }
  std::int64_t days = days_from_civil(*year, m, static_cast<unsigned>(*day));
  if (weekday) {
    // 1970-01-01 was a Thursday; a day name must match its date.
    std::int64_t dow = ((days % 7) + 7 + 4) % 7;
    // 2015-10-21 is day 16729: 16729 % 7 = 6 and (6 + 7 + 4) % 7 = 3, "wed". The added 7 keeps
    // dates before 1970 from giving a negative index.
    if (static_cast<unsigned>(dow) != *weekday) return std::nullopt;
  }
  std::int64_t epoch = days * 86400 + *hour * 3600 + *minute * 60 + second - offset * 60;
  return std::chrono::system_clock::time_point(std::chrono::seconds(epoch));
}

std::optional<std::uint64_t> retry_after(const Headers& headers,
                                         std::chrono::system_clock::time_point now) {
  const std::string* value = find_header(headers, "retry-after");
  if (!value) return std::nullopt;
  for (char c : *value) {
    // Works whether `char` is signed or not: bytes from 0x80 up are either negative or above 0x7e.
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return std::nullopt;
  }
  // A number is returned as it is, 0 included; the minimum of 1 applies to dates.
  if (auto seconds = parse_seconds(*value)) return seconds;
  auto date = parse_rfc2822(*value);
  if (!date) return std::nullopt;
  // A date 2.7 s ahead floors to 2. One that is now or past gives 1, which also keeps a negative
  // count away from the unsigned cast.
  auto ahead = std::chrono::floor<std::chrono::seconds>(*date - now).count();
  return ahead < 1 ? 1 : static_cast<std::uint64_t>(ahead);
}

std::optional<std::uint64_t> retry_after(const Headers& headers) {
  return retry_after(headers, std::chrono::system_clock::now());
}

}  // namespace vantrel::resilience
