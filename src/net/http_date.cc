/*
 * Converts between Unix seconds and the fixed-length GMT date of HTTP headers. Formatting splits
 * the time with gmtime_r; parsing checks the separators, reads each field at its fixed position
 * and rebuilds the time with timegm, so the local time zone plays no part.
 */
#include "net/http_date.h"

#include <cstdio>
#include <ctime>

namespace zelmo::net {
namespace {

// Indexed by tm_wday, where 0 is Sunday; unlike strftime's names, these do not follow the locale.
constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed",
                                 "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The number in text[at, at + n) made of digits only, or -1.
int Digits(std::string_view text, size_t at, size_t n) {
  // The caller must make sure that text reaches at + n, as ParseHttpDate does by its length check.
  int v = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (text[i] < '0' || text[i] > '9') return -1;
    v = v * 10 + (text[i] - '0');
  }
  return v;
}

}  // namespace

std::string FormatHttpDate(int64_t unix_seconds) {
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[40];
  std::snprintf(buf, sizeof(buf), "%s, %02d %s %04d %02d:%02d:%02d GMT",
                kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon],
                tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::optional<int64_t> ParseHttpDate(std::string_view text) {
  // "Sun, 06 Nov 1994 08:49:37 GMT": fixed positions, 29 characters.
  if (text.size() != 29 || text.substr(3, 2) != ", " || text[7] != ' ' ||
      text[11] != ' ' || text[16] != ' ' || text[19] != ':' ||
      text[22] != ':' || text.substr(25) != " GMT")
    return std::nullopt;
  std::tm tm{};
  tm.tm_mday = Digits(text, 5, 2);
  const int year = Digits(text, 12, 4);
  tm.tm_year = year - 1900;
  tm.tm_hour = Digits(text, 17, 2);
  tm.tm_min = Digits(text, 20, 2);
  tm.tm_sec = Digits(text, 23, 2);
  // Stays -1 when no month name matches, which the check below rejects.
  tm.tm_mon = -1;
  for (int m = 0; m < 12; ++m)
    if (text.substr(8, 3) == kMonths[m]) tm.tm_mon = m;
  // The lower limits also catch the -1 that Digits returns for a bad field. Second 60 admits a
  // leap second, which timegm carries over: 23:59:60 becomes 00:00:00 of the next day.
  if (tm.tm_mday < 1 || tm.tm_mday > 31 || year < 1970 || tm.tm_mon < 0 ||
      tm.tm_hour < 0 || tm.tm_hour > 23 || tm.tm_min < 0 || tm.tm_min > 59 ||
      tm.tm_sec < 0 || tm.tm_sec > 60)
    return std::nullopt;
  return static_cast<int64_t>(timegm(&tm));
}

}  // namespace zelmo::net
