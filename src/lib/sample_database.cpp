/*
 * Generates a SQLite file of customers, subscriptions, invoices and refunds, and returns its path.
 * sample_database derives the month key and the date range, returns the existing file if
 * is_current finds the same key in it, and otherwise lets generate fill a staging file that is
 * then renamed. Inside the build, SQLite errors travel as BuildError exceptions and become a
 * failed Result at the boundary. All random values come from one SampleRng in a fixed order, so
 * the same month gives the same rows; an added, removed or moved draw changes everything after it.
 */
#include "lib/sample_database.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <fmt/format.h>
#include <span>
#include <system_error>

namespace tessary::sample {

namespace fs = std::filesystem;
namespace chr = std::chrono;

namespace {

constexpr char kFileName[] = "tessary-sample.sqlite";
constexpr char kStagingName[] = "tessary-sample.staging";

constexpr char kNoDataFolder[] = "The app data folder is unavailable.";
constexpr char kNoSampleFolder[] = "Could not create the sample data folder.";
constexpr char kNoDatabase[] = "Could not create the sample database.";
constexpr char kBuildFailed[] = "Could not build the sample database: ";
constexpr char kSaveFailed[] = "Could not save the sample database.";

constexpr char kSchema[] = R"sql(
CREATE TABLE sample_info (generated_for TEXT NOT NULL, story TEXT NOT NULL);
CREATE TABLE plans (id INTEGER PRIMARY KEY, name TEXT NOT NULL, tier TEXT NOT NULL);
CREATE TABLE plan_prices (
  plan_id INTEGER NOT NULL REFERENCES plans(id),
  effective_from DATE NOT NULL,
  seat_price NUMERIC NOT NULL,
  PRIMARY KEY(plan_id, effective_from)
);
CREATE TABLE customers (
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL,
  segment TEXT NOT NULL,
  region TEXT NOT NULL,
  channel TEXT NOT NULL,
  signed_up_at DATE NOT NULL
);
CREATE TABLE subscriptions (
  id INTEGER PRIMARY KEY,
  customer_id INTEGER NOT NULL REFERENCES customers(id),
  plan_id INTEGER NOT NULL REFERENCES plans(id),
  seats INTEGER NOT NULL,
  status TEXT NOT NULL,
  started_at DATE NOT NULL,
  cancelled_at DATE,
  cancellation_reason TEXT
);
CREATE TABLE invoices (
  id INTEGER PRIMARY KEY,
  subscription_id INTEGER NOT NULL REFERENCES subscriptions(id),
  issued_at DATETIME NOT NULL,
  amount NUMERIC NOT NULL,
  status TEXT NOT NULL
);
CREATE TABLE refunds (
  id INTEGER PRIMARY KEY,
  invoice_id INTEGER NOT NULL REFERENCES invoices(id),
  amount NUMERIC NOT NULL,
  refunded_at DATETIME NOT NULL,
  reason TEXT NOT NULL
);
INSERT INTO plans VALUES (1,'Starter','Self-serve'),(2,'Growth','Team'),(3,'Scale','Enterprise');
)sql";

struct Weighted {
  const char* label;
  double weight;
};

// Weights are relative and need not add up to 100; pick_weighted sums them itself.
constexpr std::array<Weighted, 3> kSegments{{{"SMB", 55}, {"Mid-market", 33}, {"Enterprise", 12}}};
constexpr std::array<Weighted, 4> kRegions{
    {{"North America", 40}, {"Europe", 32}, {"Asia Pacific", 18}, {"Middle East", 10}}};
constexpr std::array<Weighted, 4> kChannels{
    {{"Organic", 35}, {"Paid search", 25}, {"Partner", 20}, {"Outbound", 20}}};
constexpr std::array<Weighted, 4> kCancelReasons{{{"Too expensive", 3},
                                                  {"Missing features", 3},
                                                  {"Switched to a competitor", 2},
                                                  {"Company closed", 1}}};
constexpr std::array<Weighted, 3> kInvoiceStatuses{{{"paid", 95}, {"open", 4}, {"void", 1}}};
constexpr std::array<Weighted, 3> kRefundReasons{
    {{"Service issue", 1}, {"Duplicate charge", 1}, {"Goodwill credit", 1}}};

constexpr std::array<const char*, 16> kFirstWords{
    "Acme",  "Northwind", "Globex", "Initech", "Umbrella",  "Stark",    "Wayne",      "Hooli",
    "Vandelay", "Soylent", "Tyrell", "Wonka", "Cyberdyne", "Aperture", "Pied Piper", "Gringotts"};
constexpr std::array<const char*, 10> kSecondWords{"Labs",   "Group",     "Systems", "Health",
                                                   "Logistics", "Retail", "Studio",  "Analytics",
                                                   "Foods",  "Energy"};
constexpr std::array<const char*, 12> kMonthNames{
    "January", "February", "March",     "April",   "May",      "June",
    "July",    "August",   "September", "October", "November", "December"};

constexpr int kCustomers = 420;
constexpr int kStarter = 1, kGrowth = 2, kScale = 3;
// Indexed by plan id, 1 to 3; slot 0 only fills the gap.
constexpr double kStartPrice[4] = {0, 49, 89, 149};
constexpr double kRaisedGrowthPrice = 99;

const char* pick_weighted(std::span<const Weighted> table, SampleRng& rng) {
  double total = 0;
  for (const auto& e : table) total += e.weight;
  // With kSegments the total is 100. A draw of 0.6 gives r = 60, which passes SMB (55) and leaves
  // 5, and 33 > 5 picks Mid-market.
  double r = rng.next() * total;
  for (const auto& e : table) {
    if (e.weight > r) return e.label;
    r -= e.weight;
  }
  // Reached only if rounding in the subtractions leaves r at or above the last weight.
  return table.back().label;
}

using Date = chr::year_month_day;

// First day of month index k (from 0, may be negative or past 11) of `year`.
Date month_start(int year, long k) {
  // Division rounds toward zero, so negative indexes need their own rounding down. k = -1 gives
  // years = -1 and month = 11, December of the year before; k = -12 gives years = -1 and month =
  // 0, its January.
  long years = k >= 0 ? k / 12 : -((-k + 11) / 12);
  long month = k - years * 12;
  return Date{chr::year{year + static_cast<int>(years)}, chr::month{static_cast<unsigned>(month + 1)},
              chr::day{1}};
}

long month_index(const Date& d) { return static_cast<long>(static_cast<unsigned>(d.month())) - 1; }
int year_of(const Date& d) { return static_cast<int>(d.year()); }
Date first_of_month(const Date& d) { return Date{d.year(), d.month(), chr::day{1}}; }
Date next_month(const Date& d) { return month_start(year_of(d), month_index(d) + 1); }
Date add_days(const Date& d, long days) { return Date{chr::sys_days{d} + chr::days{days}}; }

std::string iso(const Date& d) {
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(d.year()),
                     static_cast<unsigned>(d.month()), static_cast<unsigned>(d.day()));
}

// Two decimals as text; the NUMERIC columns turn it back into a number when it is stored.
std::string money(double amount) { return fmt::format("{:.2f}", amount); }

// --- a small owner of the SQLite handles -------------------------------------------------------

struct DbCloser {
  // close_v2 also accepts a connection whose statements are not all finalized and completes the
  // close once they are.
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using DbHandle = std::unique_ptr<sqlite3, DbCloser>;

struct StmtFinalizer {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};

// Errors inside the build carry SQLite's own text.
struct BuildError {
  // A copy, because SQLite owns its message and the connection may be closed before the text is
  // read.
  std::string text;
};

// A prepared statement that can be run many times: bind every parameter, counted from 1, then call
// run. Each failure throws BuildError, so calls can be chained without checks.
class Stmt {
 public:
  Stmt(sqlite3* db, const char* sql) : db_(db) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) throw BuildError{sqlite3_errmsg(db)};
    stmt_.reset(s);
  }
  Stmt& bind(int i, long long v) { return check(sqlite3_bind_int64(stmt_.get(), i, v)); }
  Stmt& bind(int i, int v) { return bind(i, static_cast<long long>(v)); }
  Stmt& bind(int i, double v) { return check(sqlite3_bind_double(stmt_.get(), i, v)); }
  Stmt& bind(int i, const std::string& v) {
    // SQLITE_TRANSIENT makes SQLite copy the text at once. The const char* overload depends on
    // this, since its temporary string is gone before run is called.
    return check(sqlite3_bind_text(stmt_.get(), i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT));
  }
  Stmt& bind(int i, const char* v) { return bind(i, std::string(v)); }
  Stmt& bind(int i, std::nullptr_t) { return check(sqlite3_bind_null(stmt_.get(), i)); }
  template <class T>
  Stmt& bind(int i, const std::optional<T>& v) {
    // An empty optional is stored as NULL, as for the cancellation columns of an active
    // subscription.
    return v ? bind(i, *v) : bind(i, nullptr);
  }
  void run() {
    int rc = sqlite3_step(stmt_.get());
    if (rc != SQLITE_DONE && rc != SQLITE_ROW) throw BuildError{sqlite3_errmsg(db_)};
    // Reset makes the statement ready for the next row. Clearing the bindings turns a forgotten
    // bind into NULL instead of the previous row's value.
    sqlite3_reset(stmt_.get());
    sqlite3_clear_bindings(stmt_.get());
  }

 private:
  Stmt& check(int rc) {
    if (rc != SQLITE_OK) throw BuildError{sqlite3_errmsg(db_)};
    return *this;
  }
  sqlite3* db_;
  std::unique_ptr<sqlite3_stmt, StmtFinalizer> stmt_;
};

void exec(sqlite3* db, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    // The message is copied before sqlite3_free releases it.
    std::string text = err ? err : sqlite3_errmsg(db);
    sqlite3_free(err);
    throw BuildError{text};
  }
}

// --- the reuse test and the build -------------------------------------------------------------

bool is_current(const fs::path& file, const std::string& key) {
  // A missing file, one that is not a database and one without a sample_info row all answer false,
  // which leads to a rebuild. Read-only mode keeps this test from creating the file.
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
  // Takes ownership before rc is looked at, because SQLite can hand out a handle even when opening
  // fails, and that handle must be closed too.
  DbHandle db(raw);
  if (rc != SQLITE_OK) return false;
  sqlite3_stmt* raw_stmt = nullptr;
  if (sqlite3_prepare_v2(db.get(), "SELECT generated_for FROM sample_info", -1, &raw_stmt, nullptr) !=
      SQLITE_OK)
    return false;
  std::unique_ptr<sqlite3_stmt, StmtFinalizer> stmt(raw_stmt);
  if (sqlite3_step(stmt.get()) != SQLITE_ROW) return false;
  const void* value = sqlite3_column_blob(stmt.get(), 0);
  int size = sqlite3_column_bytes(stmt.get(), 0);
  return static_cast<size_t>(size) == key.size() && (size == 0 || std::memcmp(value, key.data(), key.size()) == 0);
}

void generate(sqlite3* db, const std::string& key, const Date& d0, const Date& d1) {
  // One transaction holds the schema and all rows, so an exception leaves nothing committed, and
  // SQLite does not have to commit row by row.
  exec(db, "BEGIN DEFERRED");
  exec(db, kSchema);

  std::string story = fmt::format(
      "Revenue fell in {} {:04} after a Growth price increase; European Growth customers cancelled.",
      kMonthNames[month_index(d1)], year_of(d1));
  Stmt(db, "INSERT INTO sample_info VALUES (?1, ?2)").bind(1, key).bind(2, story).run();

  // Statements can be prepared only now, because SQLite resolves table names while preparing and
  // the schema has just created them.
  Stmt prices(db, "INSERT INTO plan_prices VALUES (?1, ?2, ?3)");
  for (int plan : {kStarter, kGrowth, kScale}) prices.bind(1, plan).bind(2, iso(d0)).bind(3, kStartPrice[plan]).run();
  // Growth gets a second price row starting at d1; the other plans keep their single price from
  // d0.
  Stmt(db, "INSERT INTO plan_prices VALUES (2, ?1, ?2)").bind(1, iso(d1)).bind(2, kRaisedGrowthPrice).run();

  Stmt customers(db, "INSERT INTO customers VALUES (?1,?2,?3,?4,?5,?6)");
  Stmt subscriptions(db, "INSERT INTO subscriptions VALUES (?1,?2,?3,?4,?5,?6,?7,?8)");
  Stmt invoices(db, "INSERT INTO invoices VALUES (?1,?2,?3,?4,?5)");
  Stmt refunds(db, "INSERT INTO refunds VALUES (?1,?2,?3,?4,?5)");

  SampleRng rng;
  long long invoice_id = 1;
  long long refund_id = 1;
  const chr::sys_days d1_days{d1};
  for (int c = 1; c <= kCustomers; ++c) {
    std::string segment = pick_weighted(kSegments, rng);
    std::string region = pick_weighted(kRegions, rng);
    std::string channel = pick_weighted(kChannels, rng);
    // Signup falls in one of the 15 months from d0 to d0 + 14. Billing starts a month later, at d0
    // + 15 at the latest, so there are at least three months up to d1 = d0 + 17.
    Date signup_month = month_start(year_of(d0), month_index(d0) + rng.next_int(15));
    // Adding 0 to 27 days stays inside the month, even in February.
    Date signed_up = add_days(signup_month, rng.next_int(28));
    // Customer 37 takes first word 5 (37 % 16) and second word 2 (37 / 16). The trailing number
    // keeps names unique when word pairs repeat.
    std::string name = fmt::format("{} {} {}", kFirstWords[c % 16], kSecondWords[(c / 16) % 10], c);
    customers.bind(1, c).bind(2, name).bind(3, segment).bind(4, region).bind(5, channel).bind(6, iso(signed_up)).run();

    int plan = 0;
    int seats = 0;
    if (segment == "Mid-market") {
      plan = rng.next() < 0.75 ? kGrowth : kScale;
      // next_int(31) gives 0 to 30, so 10 to 40 seats. The other branches give 2 to 8 and 40 to
      // 120.
      seats = 10 + static_cast<int>(rng.next_int(31));
    } else if (segment == "SMB") {
      plan = rng.next() < 0.6 ? kStarter : kGrowth;
      seats = 2 + static_cast<int>(rng.next_int(7));
    } else {
      plan = rng.next() < 0.35 ? kGrowth : kScale;
      seats = 40 + static_cast<int>(rng.next_int(81));
    }

    const Date start = next_month(signed_up);
    std::optional<Date> cancelled_at;
    std::optional<std::string> reason;
    // Walks the billing months through d1 and draws once for each until a cancellation comes up.
    // It runs before the invoices because the subscription row needs the final status.
    for (Date m = start; chr::sys_days{m} <= d1_days; m = next_month(m)) {
      double p = 0.008;
      bool price_month = m == d1;
      // This line makes the story: in the month of the price increase a European Growth customer
      // cancels with probability 0.6, elsewhere 0.06, against 0.008 in ordinary months.
      if (price_month && plan == kGrowth) p = region == "Europe" ? 0.6 : 0.06;
      if (rng.next() < p) {
        reason = price_month && plan == kGrowth ? std::string("Price increase") : pick_weighted(kCancelReasons, rng);
        cancelled_at = add_days(m, rng.next_int(21));
        break;
      }
    }
    std::optional<std::string> cancelled_text;
    if (cancelled_at) cancelled_text = iso(*cancelled_at);
    // The subscription reuses the customer's number as its id, which is why the invoices below
    // bind c as subscription_id.
    subscriptions.bind(1, c).bind(2, c).bind(3, plan).bind(4, seats)
        .bind(5, cancelled_at ? "cancelled" : "active").bind(6, iso(signed_up))
        .bind(7, cancelled_text).bind(8, reason).run();

    for (Date m = start; chr::sys_days{m} <= d1_days; m = next_month(m)) {
      // Cancellation falls on day 1 to 21 of its month, and that month is no longer invoiced. With
      // a cancellation on 14 February, January is billed and the loop stops at February. A
      // customer who cancels in the first billing month has no invoices.
      if (cancelled_at && chr::sys_days{*cancelled_at} <= chr::sys_days{add_days(m, 27)} &&
          chr::sys_days{first_of_month(*cancelled_at)} <= chr::sys_days{m})
        break;
      bool price_month = m == d1;
      double price = plan == kGrowth && price_month ? kRaisedGrowthPrice : kStartPrice[plan];
      double amount = seats * price;
      Date issued = add_days(m, rng.next_int(5));
      std::string status = pick_weighted(kInvoiceStatuses, rng);
      invoices.bind(1, invoice_id).bind(2, c).bind(3, iso(issued) + " 09:00:00").bind(4, money(amount))
          .bind(5, status).run();
      // The second draw happens only for paid invoices, so the statuses also steer the random
      // sequence.
      if (status == "paid" && rng.next() < (price_month ? 0.06 : 0.015)) {
        double refunded = rng.next() < 0.5 ? amount : amount / 2;
        std::string why = price_month ? std::string("Billed at the new price") : pick_weighted(kRefundReasons, rng);
        // Issue day 1 to 5 plus 3 to 20 days is day 25 at the latest, so a refund stays in its
        // invoice's month and never passes the last full month.
        Date refunded_on = add_days(issued, rng.next_int(18) + 3);
        refunds.bind(1, refund_id).bind(2, invoice_id).bind(3, money(refunded))
            .bind(4, iso(refunded_on) + " 14:00:00").bind(5, why).run();
        ++refund_id;
      }
      ++invoice_id;
    }
  }
  exec(db, "COMMIT");
}

// Creates `dir` and its missing parents, private to the user like the data folder itself.
bool make_folders(const fs::path& dir) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return true;
  // Parents come first, since mkdir creates one level only. Comparing with parent_path ends the
  // recursion at the root, which is its own parent.
  if (dir.has_parent_path() && dir.parent_path() != dir && !make_folders(dir.parent_path())) return false;
  // EEXIST covers another process creating the folder in the meantime; the second is_directory
  // test still refuses a plain file of that name.
  if (::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST) return fs::is_directory(dir, ec);
  return false;
}

// The path as UTF-8 text; bytes that are not UTF-8 become U+FFFD.
std::string path_text(const fs::path& path) {
  const std::string& raw = path.native();
  std::string out;
  out.reserve(raw.size());
  size_t i = 0;
  while (i < raw.size()) {
    unsigned char c = static_cast<unsigned char>(raw[i]);
    // The lead byte gives the sequence length. Zero marks bytes that cannot start one:
    // continuation bytes, C0, C1 and F5 upward.
    size_t len = c < 0x80 ? 1 : (c >= 0xC2 && c <= 0xDF) ? 2 : (c >= 0xE0 && c <= 0xEF) ? 3 : (c >= 0xF0 && c <= 0xF4) ? 4 : 0;
    bool ok = len > 0 && i + len <= raw.size();
    for (size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(raw[i + k]) & 0xC0) == 0x80;
    if (ok && len >= 3) {
      unsigned char c1 = static_cast<unsigned char>(raw[i + 1]);
      // No overlong forms, no surrogates, nothing past U+10FFFF.
      ok = !(c == 0xE0 && c1 < 0xA0) && !(c == 0xED && c1 > 0x9F) && !(c == 0xF0 && c1 < 0x90) &&
           !(c == 0xF4 && c1 > 0x8F);
    }
    if (ok) {
      out.append(raw, i, len);
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      // Skips just one byte, so a valid character right after the bad byte survives: C3 followed
      // by "(" gives U+FFFD and then "(".
      ++i;
    }
  }
  return out;
}

}  // namespace

double SampleRng::next() {
  state_ ^= state_ << 13;
  state_ ^= state_ >> 7;
  state_ ^= state_ << 17;
  // The top 53 bits fit a double exactly, so the largest result is 1 - 2^-53 and 1 itself is never
  // reached.
  return static_cast<double>(state_ >> 11) * 0x1.0p-53;
}

unsigned SampleRng::next_int(double n) {
  double v = next() * n;
  // Written as a negation so that NaN also gives 0.
  if (!(v > 0)) return 0;
  // Converting a double beyond the unsigned range is undefined in C++, hence the clamp before the
  // cast.
  if (v > 4294967295.0) return 4294967295u;
  return static_cast<unsigned>(v);
}

YearMonth current_local_month() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  // tm_year counts from 1900 and tm_mon from 0.
  return YearMonth{local.tm_year + 1900, static_cast<unsigned>(local.tm_mon + 1)};
}

Result<std::string> sample_database(const AppDataFolder& app_data_folder, std::optional<YearMonth> today) {
  std::optional<fs::path> data = app_data_folder ? app_data_folder() : std::nullopt;
  if (!data || data->empty()) return fail(kNoDataFolder);
  const fs::path folder = *data / "sample";
  if (!make_folders(folder)) return fail(kNoSampleFolder);

  const YearMonth month = today.value_or(current_local_month());
  const std::string key = fmt::format("{:04}-{:02}", month.year, month.month);
  // Minus 2 turns the 1-based month into the 0-based index of the month before. For 2025-03 d1 is
  // 2025-02-01; for 2025-01 the index is -1 and d1 is 2024-12-01.
  const Date d1 = month_start(month.year, static_cast<long>(month.month) - 2);
  // Eighteen months including both ends: with d1 at 2025-02-01, d0 is 2023-09-01.
  const Date d0 = month_start(year_of(d1), month_index(d1) - 17);

  const fs::path file = folder / kFileName;
  const fs::path staging = folder / kStagingName;
  if (is_current(file, key)) return path_text(file);

  // A failed build may have left its journal too; a stale journal must not touch the new file.
  std::error_code ec;
  // Errors are ignored because usually there is nothing to remove. If a staging file with tables
  // remains, CREATE TABLE fails and the build reports it instead of mixing rows.
  fs::remove(staging, ec);
  fs::remove(folder / (std::string(kStagingName) + "-journal"), ec);
  {
    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(staging.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    // Lives only in this block, so the connection is closed before the rename below.
    DbHandle db(raw);
    if (rc != SQLITE_OK) return fail(kNoDatabase);
    try {
      generate(db.get(), key, d0, d1);
    } catch (const BuildError& e) {
      // Closing the connection rolls the open transaction back; the staging file stays.
      return fail(kBuildFailed + e.text);
    }
  }
  // Both names are in one folder, so the rename replaces the old file in one step and readers
  // never see a half-built database.
  if (::rename(staging.c_str(), file.c_str()) != 0) return fail(kSaveFailed);
  return path_text(file);
}

}  // namespace tessary::sample
