// The sample database: a small SQLite file of a subscription business, generated from a fixed
// seed with every date placed relative to the current month, so the hidden story (a Growth
// price increase followed by European cancellations) always concerns the last full month.
//
// Owns: the folder "sample" in the application data folder and the file tessary-sample.sqlite
// in it. The file is rebuilt at most once per calendar month: a file made for the current month
// is never touched; anything else is replaced whole. The build writes a staging file beside the
// database and renames it over the database, so a failure leaves the old file as it was.
// Holds no state between calls; takes no locks. Never opens a connection for the caller.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "runtime/result.hpp"

namespace tessary::sample {

// A calendar month (month 1 to 12).
struct YearMonth {
  int year = 0;
  unsigned month = 1;
};

// The current month in local time.
YearMonth current_local_month();

// Resolves the application data folder; nullopt when it cannot be resolved.
using AppDataFolder = std::function<std::optional<std::filesystem::path>()>;

// The command: returns the full path of a sample database that is current for `today`
// (the current local month when omitted), building it when needed.
Result<std::string> sample_database(const AppDataFolder& app_data_folder,
                                    std::optional<YearMonth> today = std::nullopt);

// The generator's random source (xorshift64 with the shifts 13, 7 and 17).
class SampleRng {
 public:
  static constexpr unsigned long long kSeed = 0x5eed20250817ULL;
  double next();               // a number in [0, 1)
  unsigned next_int(double n);  // int(u * n), clamped to [0, 4294967295]

 private:
  unsigned long long state_ = kSeed;
};

}  // namespace tessary::sample
