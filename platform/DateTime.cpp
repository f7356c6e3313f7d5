/*
 * Converts instants of std::chrono::system_clock to and from three forms: local broken-down time
 * (through localtime_r and mktime, so the machine's time zone and daylight rules apply), ISO 8601
 * UTC text (through gmtime_r and timegm), and the day-count date-time double. FormatDateTime only
 * reads a TLocalTime, so a caller gets one from ToLocalTime or LocalTimeNow first. No state is
 * shared between the functions.
 */
#include "DateTime.h"

#include <cctype>
#include <cstdio>
#include <ctime>

namespace kva {

TLocalTime ToLocalTime(std::chrono::system_clock::time_point ATime) {
  using namespace std::chrono;
  const auto Milliseconds = floor<milliseconds>(ATime.time_since_epoch()).count();
  // Rounds toward minus infinity also before 1970, so the millisecond part stays in 0..999: -1500
  // ms gives (-1500 - 999) / 1000 = -2 seconds and a remainder of 500 ms.
  const time_t Seconds = static_cast<time_t>(Milliseconds >= 0 ? Milliseconds / 1000 : (Milliseconds - 999) / 1000);
  tm Parts{};
  localtime_r(&Seconds, &Parts);
  return TLocalTime{Parts.tm_year + 1900, Parts.tm_mon + 1, Parts.tm_mday, Parts.tm_hour, Parts.tm_min,
                    Parts.tm_sec, static_cast<int>(Milliseconds - int64_t{Seconds} * 1000)};
}

std::string FormatDateTime(std::string_view AFormat, const TLocalTime& ATime) {
  const auto StartsWith = [&](size_t AAt, std::string_view AToken) {
    // Guards against reading past the end; AAt is always below the size inside the loop, so the
    // subtraction cannot wrap.
    if (AFormat.size() - AAt < AToken.size()) return false;
    for (size_t I = 0; I < AToken.size(); ++I) {
      // The tokens are written in lower case, so folding the format's letters matches "YYYY" and
      // "yyyy" alike.
      if (std::tolower(static_cast<unsigned char>(AFormat[AAt + I])) != AToken[I]) return false;
    }
    return true;
  };
  std::string Result;
  char Buffer[8];
  for (size_t I = 0; I < AFormat.size();) {
    // The longer tokens are tried first. A lone letter or "yy" matches no token and is copied as
    // it is, and "mm" always means the month (minutes are "nn"). For example, "hh:nn" at 13:05
    // gives "13:05".
    if (StartsWith(I, "yyyy")) {
      std::snprintf(Buffer, sizeof Buffer, "%04d", ATime.Year);
      I += 4;
    } else if (StartsWith(I, "zzz")) {
      std::snprintf(Buffer, sizeof Buffer, "%03d", ATime.Millisecond);
      I += 3;
    } else if (StartsWith(I, "mm") || StartsWith(I, "dd") || StartsWith(I, "hh") || StartsWith(I, "nn") ||
               StartsWith(I, "ss")) {
      const char Token = static_cast<char>(std::tolower(static_cast<unsigned char>(AFormat[I])));
      const int Value = Token == 'm'   ? ATime.Month
                        : Token == 'd' ? ATime.Day
                        : Token == 'h' ? ATime.Hour
                        : Token == 'n' ? ATime.Minute
                                       : ATime.Second;
      std::snprintf(Buffer, sizeof Buffer, "%02d", Value);
      I += 2;
    } else {
      Buffer[0] = AFormat[I];
      Buffer[1] = '\0';
      I += 1;
    }
    Result += Buffer;
  }
  return Result;
}

std::string FormatUtcIso8601(std::chrono::system_clock::time_point ATime) {
  using namespace std::chrono;
  const auto Milliseconds = floor<milliseconds>(ATime.time_since_epoch()).count();
  // Seconds is floored like Milliseconds, so the remainder below stays in 0..999 for times before
  // 1970 too.
  const auto Seconds = floor<seconds>(ATime.time_since_epoch()).count();
  const time_t Whole = static_cast<time_t>(Seconds);
  tm Parts{};
  gmtime_r(&Whole, &Parts);
  char Text[64];
  std::snprintf(Text, sizeof Text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", Parts.tm_year + 1900, Parts.tm_mon + 1,
                Parts.tm_mday, Parts.tm_hour, Parts.tm_min, Parts.tm_sec, static_cast<int>(Milliseconds - Seconds * 1000));
  return Text;
}

std::optional<std::chrono::system_clock::time_point> ParseUtcIso8601(std::string_view AText) {
  const std::string Text(AText);
  tm Parts{};
  int Consumed = 0;
  // %n is not counted in sscanf's result. Requiring 19 consumed characters demands the full
  // widths, so "2026-1-13T..." is refused.
  if (std::sscanf(Text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &Parts.tm_year, &Parts.tm_mon, &Parts.tm_mday,
                  &Parts.tm_hour, &Parts.tm_min, &Parts.tm_sec, &Consumed) != 6 || Consumed != 19) {
    return std::nullopt;
  }
  // The fraction, to the microsecond; then "Z" and nothing else.
  int64_t Microseconds = 0;
  size_t At = 19;
  if (At < Text.size() && Text[At] == '.') {
    int64_t Scale = 100000;
    // The first digit counts 100000 microseconds: ".123" gives 100000 + 20000 + 3000 = 123000.
    // Digits past the sixth are consumed, but Scale is 0 by then, so they add nothing.
    for (++At; At < Text.size() && std::isdigit(static_cast<unsigned char>(Text[At])); ++At, Scale /= 10) {
      Microseconds += (Text[At] - '0') * Scale;
    }
  }
  // Only a plain "Z" may follow, so an offset such as "+00:00" is refused. A seconds value of 60
  // is let through for a leap second.
  if (Text.substr(At) != "Z" || Parts.tm_mon < 1 || Parts.tm_mon > 12 || Parts.tm_mday < 1 || Parts.tm_mday > 31 ||
      Parts.tm_hour > 23 || Parts.tm_min > 59 || Parts.tm_sec > 60) {
    return std::nullopt;
  }
  Parts.tm_year -= 1900;
  Parts.tm_mon -= 1;
  // timegm reads the fields as UTC, unlike mktime.
  return std::chrono::system_clock::from_time_t(timegm(&Parts)) + std::chrono::microseconds(Microseconds);
}

std::chrono::system_clock::time_point FromLocalTime(const TLocalTime& ATime) {
  tm Parts{};
  Parts.tm_year = ATime.Year - 1900;
  Parts.tm_mon = ATime.Month - 1;
  Parts.tm_mday = ATime.Day;
  Parts.tm_hour = ATime.Hour;
  Parts.tm_min = ATime.Minute;
  Parts.tm_sec = ATime.Second;
  Parts.tm_isdst = -1;  // as the machine's rules say for that day
  return std::chrono::system_clock::from_time_t(mktime(&Parts)) + std::chrono::milliseconds(ATime.Millisecond);
}

TDateTime Now() {
  using namespace std::chrono;
  const auto Nowadays = system_clock::now();
  const auto Milliseconds = duration_cast<milliseconds>(Nowadays.time_since_epoch()).count();
  const time_t Seconds = static_cast<time_t>(Milliseconds / 1000);
  tm Parts{};
  localtime_r(&Seconds, &Parts);
  // Local wall-clock milliseconds since 1970, then as days from 1899-12-30.
  const double LocalMilliseconds = static_cast<double>(Milliseconds) + Parts.tm_gmtoff * 1000.0;
  // There are 86400000 milliseconds in a day. Local noon on 1 January 1970 gives 43200000 /
  // 86400000 = 0.5, so the result is 25569.5.
  return UnixEpochDateTime + LocalMilliseconds / 86400000.0;
}

}  // namespace kva
