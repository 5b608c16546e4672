// SPDX-License-Identifier: Apache-2.0
// Calendar arithmetic for the status document's times, the same for the host
// that writes them and the command that reads them back: without the C
// library's time zone state (mktime reads the local zone, and timegm is not
// there on every platform).
#pragma once

#include <cstdint>

namespace zodivev {

// Days since 1970-01-01 of a civil date (proleptic Gregorian): `m` 1 to 12,
// `d` 1 to 31; negative before 1970.
constexpr int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}
static_assert(DaysFromCivil(1970, 1, 1) == 0);
static_assert(DaysFromCivil(2000, 3, 1) == 11017);  // past a leap day of a year 400 divides
static_assert(DaysFromCivil(1969, 12, 31) == -1);

}  // namespace zodivev
