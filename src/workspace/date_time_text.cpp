/*
 * Renders an instant as local date, time and UTC offset, and builds a query result that carries
 * just the time spent since a given start.
 */
#include <chrono>
#include <fmt/format.h>

#include "workspace/workspace.hpp"

namespace tessary::workspace {

std::string format_date_time_text(std::chrono::sys_time<std::chrono::nanoseconds> instant,
                                  std::chrono::seconds utc_offset) {
  using namespace std::chrono;
  auto local = instant + utc_offset;
  // Flooring keeps the time of day non-negative before 1970: one nanosecond before the epoch at
  // offset zero gives 1969-12-31 23:59:59.999999999.
  auto day = floor<days>(local);
  year_month_day ymd{day};
  auto since_midnight = local - day;
  auto secs = floor<seconds>(since_midnight);
  int64_t nanos = (since_midnight - secs).count();
  hh_mm_ss<seconds> hms{secs};
  std::string out = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()),
                                static_cast<unsigned>(ymd.day()), hms.hours().count(),
                                hms.minutes().count(), hms.seconds().count());
  // The shortest of 3, 6 or 9 digits that holds the fraction exactly; nothing for none.
  if (nanos != 0) {
    if (nanos % 1'000'000 == 0) out += fmt::format(".{:03}", nanos / 1'000'000);
    else if (nanos % 1'000 == 0) out += fmt::format(".{:06}", nanos / 1'000);
    else out += fmt::format(".{:09}", nanos);
  }
  int64_t off = utc_offset.count();
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  // The sign was taken off first, so both fields print as positive numbers: -19800 gives -05:30.
  // Left-over seconds of the offset are not shown.
  out += fmt::format("{}{:02}:{:02}", sign, off / 3600, (off / 60) % 60);
  return out;
}

}  // namespace tessary::workspace

#include "runtime/clock.hpp"
#include "wire/query_result.hpp"

namespace tessary::workspace {

wire::QueryResult empty_query_result(runtime::SteadyTime start) {
  wire::QueryResult r;
  auto elapsed = runtime::steady_now() - start;
  // A zero or negative span leaves duration_ms as constructed; a negative count cast to uint64_t
  // would become huge.
  if (elapsed.count() > 0)
    r.duration_ms = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  return r;
}

}  // namespace tessary::workspace
