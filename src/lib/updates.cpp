#include "lib/updates.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "lib/minisign.hpp"
#include "platform/http_client.hpp"

namespace tessary::updates {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

constexpr char kDisabled[] = "This build does not receive automatic updates.";
constexpr char kUpToDate[] = "Tessary is already up to date.";
constexpr uint64_t kAnnouncementCap = 4 * 1024 * 1024;

constexpr std::string_view kTarget = "linux";
#if defined(__x86_64__)
constexpr std::string_view kArch = "x86_64";
#elif defined(__aarch64__)
constexpr std::string_view kArch = "aarch64";
#else
constexpr std::string_view kArch = "unknown";
#endif
// The package is the executable itself.
constexpr std::string_view kBundleType = "bin";

std::unexpected<UpdateError> network(std::string text) {
  return std::unexpected(UpdateError{UpdateError::Kind::kNetwork, std::move(text)});
}
std::unexpected<UpdateError> other(std::string text) {
  return std::unexpected(UpdateError{UpdateError::Kind::kOther, std::move(text)});
}

template <class T>
using UpdateResult = std::expected<T, UpdateError>;

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
  return s;
}

std::string fill_endpoint(const std::string& endpoint, std::string_view current_version) {
  std::string url = replace_all(endpoint, "{{current_version}}", current_version);
  url = replace_all(url, "{{target}}", kTarget);
  url = replace_all(url, "{{arch}}", kArch);
  return replace_all(url, "{{bundle_type}}", kBundleType);
}

UpdateResult<platform::HttpClient> make_client(bool download, std::string_view current_version) {
  platform::HttpClientOptions options;
  options.user_agent = fmt::format("Tessary-updater/{}", current_version);
  options.connect_timeout = std::chrono::seconds(15);
  // A download may be large and slow; the announcement is small.
  options.request_timeout = download ? std::chrono::minutes(30) : std::chrono::seconds(60);
  if (!download) options.max_body_bytes = kAnnouncementCap;
  options.accept_compressed = !download;
  auto client = platform::HttpClient::create(std::move(options));
  if (!client) return other("the HTTP client could not be built");
  return std::move(*client);
}

std::optional<std::string> optional_text(const Json& object, const char* name, bool& bad) {
  auto it = object.find(name);
  if (it == object.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) {
    bad = true;
    return std::nullopt;
  }
  return it->get<std::string>();
}

}  // namespace

std::expected<std::optional<ReleaseAnnouncement>, UpdateError> read_release_announcement(
    std::string_view body, std::string_view current_version) {
  Json doc = Json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return other("the update server's answer is not a release announcement");
  bool bad = false;
  auto version = optional_text(doc, "version", bad);
  if (!version || bad) return other("the release announcement has no version");
  // A leading "v" is common in release tags.
  std::string_view bare = *version;
  if (bare.starts_with('v')) bare.remove_prefix(1);
  auto order = compare_versions(bare, current_version);
  if (!order) return other("the release announcement has an invalid version: " + *version);
  if (*order <= 0) return std::optional<ReleaseAnnouncement>();

  ReleaseAnnouncement release;
  release.info.version = std::string(bare);
  release.info.notes = optional_text(doc, "notes", bad);
  auto pub_date = optional_text(doc, "pub_date", bad);
  if (bad) return other("the release announcement has a field of the wrong type");
  if (pub_date) {
    release.info.date = format_release_date(*pub_date);
    if (!release.info.date) return other("the release announcement has an invalid date: " + *pub_date);
  }

  const Json* source = &doc;
  if (auto platforms = doc.find("platforms"); platforms != doc.end() && !doc.contains("url")) {
    std::string key = fmt::format("{}-{}", kTarget, kArch);
    if (!platforms->is_object() || !platforms->contains(key))
      return other("the release has no package for " + key);
    source = &(*platforms)[key];
    if (!source->is_object()) return other("the release has no package for " + key);
  }
  auto url = optional_text(*source, "url", bad);
  auto signature = optional_text(*source, "signature", bad);
  if (bad || !url || url->empty()) return other("the release announcement has no package address");
  if (!signature) return other("the release announcement has no signature");
  release.url = *url;
  release.signature = *signature;
  return std::optional<ReleaseAnnouncement>(std::move(release));
}

namespace {

// Asks each endpoint in turn; the first that answers decides.
UpdateResult<std::optional<ReleaseAnnouncement>> check_for_update(const UpdaterConfig& config, std::string_view current_version) {
  if (config.endpoints.empty()) return other("no update endpoint is configured");
  auto client = make_client(false, current_version);
  if (!client) return std::unexpected(client.error());
  UpdateError last{UpdateError::Kind::kNetwork, "no endpoint answered"};
  for (const auto& endpoint : config.endpoints) {
    platform::HttpRequest request{.url = fill_endpoint(endpoint, current_version),
                                  .headers = {{"Accept", "application/json"}}};
    auto response = client->send(request);
    if (!response) {
      last = response.error().kind == platform::HttpErrorKind::kSetup
                 ? UpdateError{UpdateError::Kind::kOther, "invalid update endpoint: " + request.url}
                 : UpdateError{UpdateError::Kind::kNetwork, response.error().detail};
      continue;
    }
    long status = response->head.status;
    if (status == 204) return std::optional<ReleaseAnnouncement>();
    if (status < 200 || status > 299) {
      last = UpdateError{UpdateError::Kind::kNetwork, fmt::format("the update server answered {}", status)};
      continue;
    }
    auto release = read_release_announcement(response->body, current_version);
    if (release) return release;
    last = release.error();
  }
  return std::unexpected(last);
}

UpdateResult<std::string> download(const std::string& url, std::string_view current_version,
                                   const ProgressSink& on_progress) {
  auto client = make_client(true, current_version);
  if (!client) return std::unexpected(client.error());
  std::string package;
  uint64_t downloaded = 0;
  std::optional<uint64_t> total;
  std::optional<UpdateError> refused;
  platform::HttpStreamHandlers handlers;
  handlers.on_head = [&](const platform::HttpHead& head) {
    if (head.status < 200 || head.status > 299) {
      refused = UpdateError{UpdateError::Kind::kNetwork, fmt::format("Download request failed with status: {}", head.status)};
      return false;
    }
    total = head.content_length();
    return true;
  };
  handlers.on_chunk = [&](std::string_view chunk) {
    downloaded += chunk.size();
    if (on_progress) on_progress(UpdateProgress{downloaded, total});
    package.append(chunk);
    return true;
  };
  platform::HttpRequest request{.url = url, .headers = {{"Accept", "application/octet-stream"}}};
  auto head = client->stream(request, handlers);
  if (refused) return std::unexpected(*refused);
  if (!head) {
    if (head.error().kind == platform::HttpErrorKind::kSetup) return other("invalid package address: " + url);
    return network(head.error().detail);
  }
  return package;
}

int parse_digits(std::string_view s, size_t at, size_t n, bool& ok) {
  int v = 0;
  if (at + n > s.size()) {
    ok = false;
    return 0;
  }
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') ok = false;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

struct Version {
  uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;
};

bool is_number(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<Version> parse_version(std::string_view text) {
  if (size_t plus = text.find('+'); plus != std::string_view::npos) text = text.substr(0, plus);
  std::string_view pre;
  if (size_t dash = text.find('-'); dash != std::string_view::npos) {
    pre = text.substr(dash + 1);
    text = text.substr(0, dash);
    if (pre.empty()) return std::nullopt;
  }
  Version v;
  uint64_t* parts[3] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    size_t dot = i < 2 ? text.find('.') : text.size();
    if (dot == std::string_view::npos) return std::nullopt;
    std::string_view part = text.substr(0, dot);
    if (!is_number(part)) return std::nullopt;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), *parts[i]);
    if (ec != std::errc()) return std::nullopt;
    text.remove_prefix(i < 2 ? dot + 1 : dot);
  }
  while (!pre.empty()) {
    size_t dot = pre.find('.');
    std::string_view id = pre.substr(0, dot);
    if (id.empty()) return std::nullopt;
    v.pre.emplace_back(id);
    if (dot == std::string_view::npos) break;
    pre.remove_prefix(dot + 1);
    if (pre.empty()) return std::nullopt;
  }
  return v;
}

}  // namespace

UpdaterConfig read_updater_section(std::string_view plugin_config_json) {
  UpdaterConfig config;
  auto doc = nlohmann::json::parse(plugin_config_json, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return config;
  auto section = doc.find("updater");
  if (section == doc.end() || !section->is_object()) return config;
  if (auto key = section->find("pubkey"); key != section->end() && key->is_string()) config.pubkey = key->get<std::string>();
  if (auto list = section->find("endpoints"); list != section->end() && list->is_array()) {
    for (const auto& endpoint : *list) {
      if (endpoint.is_string()) config.endpoints.push_back(endpoint.get<std::string>());
    }
  }
  return config;
}

Updates make_updates(UpdaterConfig config) {
  Updates updates;
  updates.enabled = !config.pubkey.empty();
  updates.config = std::move(config);
  return updates;
}

std::string to_json(const UpdateStatus& status) {
  Json out;
  out["enabled"] = status.enabled;
  out["currentVersion"] = status.current_version;
  if (status.update) {
    Json info;
    info["version"] = status.update->version;
    info["notes"] = status.update->notes ? Json(*status.update->notes) : Json(nullptr);
    info["date"] = status.update->date ? Json(*status.update->date) : Json(nullptr);
    out["update"] = std::move(info);
  } else {
    out["update"] = nullptr;
  }
  return out.dump();
}

std::string to_json(const UpdateProgress& progress) {
  Json out;
  out["downloaded"] = progress.downloaded;
  out["total"] = progress.total ? Json(*progress.total) : Json(nullptr);
  return out.dump();
}

std::string map_update_error(const UpdateError& error) {
  switch (error.kind) {
    case UpdateError::Kind::kNetwork:
      return "Could not reach the update server. Check your connection and try again.";
    case UpdateError::Kind::kSignature:
      return "The update failed its signature check and was not installed.";
    case UpdateError::Kind::kOther:
      break;
  }
  return "Update failed: " + error.text;
}

std::optional<std::string> format_release_date(std::string_view s) {
  // YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)
  bool ok = s.size() >= 20 && s[4] == '-' && s[7] == '-' && (s[10] == 'T' || s[10] == 't' || s[10] == ' ') &&
            s[13] == ':' && s[16] == ':';
  if (!ok) return std::nullopt;
  int year = parse_digits(s, 0, 4, ok), month = parse_digits(s, 5, 2, ok), day = parse_digits(s, 8, 2, ok);
  int hour = parse_digits(s, 11, 2, ok), minute = parse_digits(s, 14, 2, ok), second = parse_digits(s, 17, 2, ok);
  if (!ok || month < 1 || month > 12 || day < 1 || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  auto ymd = std::chrono::year{year} / std::chrono::month{static_cast<unsigned>(month)} /
             std::chrono::day{static_cast<unsigned>(day)};
  if (!ymd.ok()) return std::nullopt;
  size_t at = 19;
  std::string fraction;
  if (at < s.size() && s[at] == '.') {
    ++at;
    size_t begin = at;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') ++at;
    if (at == begin) return std::nullopt;
    fraction = std::string(s.substr(begin, std::min<size_t>(at - begin, 9)));  // nanoseconds at most
  }
  while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
  if (fraction.empty()) fraction = "0";
  char sign = '+';
  int off_h = 0, off_m = 0;
  std::string_view zone = s.substr(at);
  if (zone == "Z" || zone == "z") {
  } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
    off_h = parse_digits(zone, 1, 2, ok);
    off_m = parse_digits(zone, 4, 2, ok);
    if (!ok || off_h > 23 || off_m > 59) return std::nullopt;
    if (off_h != 0 || off_m != 0) sign = zone[0];
  } else {
    return std::nullopt;
  }
  return fmt::format("{:04}-{:02}-{:02} {}:{:02}:{:02}.{} {}{:02}:{:02}:00", year, month, day, hour, minute, second,
                     fraction, sign, off_h, off_m);
}

std::optional<int> compare_versions(std::string_view a, std::string_view b) {
  auto va = parse_version(a);
  auto vb = parse_version(b);
  if (!va || !vb) return std::nullopt;
  auto cmp = [](auto x, auto y) { return x < y ? -1 : x > y ? 1 : 0; };
  if (int c = cmp(va->major, vb->major)) return c;
  if (int c = cmp(va->minor, vb->minor)) return c;
  if (int c = cmp(va->patch, vb->patch)) return c;
  // A pre-release comes before its release.
  if (va->pre.empty() || vb->pre.empty()) return cmp(va->pre.empty(), vb->pre.empty());
  for (size_t i = 0; i < std::min(va->pre.size(), vb->pre.size()); ++i) {
    const auto& x = va->pre[i];
    const auto& y = vb->pre[i];
    bool nx = is_number(x), ny = is_number(y);
    if (nx && ny) {
      if (int c = cmp(x.size(), y.size())) return c;  // no leading zeros: longer is larger
      if (int c = cmp(x, y)) return c;
    } else if (nx != ny) {
      return nx ? -1 : 1;
    } else if (int c = cmp(x, y)) {
      return c;
    }
  }
  return cmp(va->pre.size(), vb->pre.size());
}

Result<void> replace_executable(const fs::path& target, std::string_view bytes) {
  auto failed = [](const char* what) {
    return fail(fmt::format("Update failed: could not {} the application: {}", what, std::strerror(errno)));
  };
  std::string tmpl = (target.parent_path() / ("." + target.filename().string() + ".update-XXXXXX")).string();
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return failed("replace");
  auto discard = [&] {
    int saved = errno;
    ::close(fd);
    ::unlink(tmpl.c_str());
    errno = saved;
  };
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      discard();
      return failed("write");
    }
    off += static_cast<size_t>(n);
  }
  struct stat st {};
  mode_t mode = ::stat(target.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0755;
  if (::fchmod(fd, mode | 0100) != 0 || ::fsync(fd) != 0) {
    discard();
    return failed("write");
  }
  ::close(fd);
  if (::rename(tmpl.c_str(), target.c_str()) != 0) {
    int saved = errno;
    ::unlink(tmpl.c_str());
    errno = saved;
    return failed("replace");
  }
  int dir = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

fs::path running_executable_path() {
  std::error_code ec;
  std::string link = fs::read_symlink("/proc/self/exe", ec).string();
  if (ec) return {};
  // Once the file has been replaced, the link names the old, unlinked file this way.
  constexpr std::string_view kDeleted = " (deleted)";
  if (link.ends_with(kDeleted)) link.resize(link.size() - kDeleted.size());
  return link;
}

Result<UpdateStatus> update_check(const Updates& updates, std::string_view current_version) {
  UpdateStatus status{updates.enabled, std::string(current_version), std::nullopt};
  if (!updates.enabled) return status;
  auto key = parse_minisign_key(updates.config.pubkey);
  if (!key) return fail(map_update_error({UpdateError::Kind::kOther, "the updater public key is invalid"}));
  auto release = check_for_update(updates.config, current_version);
  if (!release) return fail(map_update_error(release.error()));
  if (*release) status.update = (*release)->info;
  return status;
}

Result<void> update_install(const Updates& updates, std::string_view current_version, const ProgressSink& on_progress) {
  if (!updates.enabled) return fail(kDisabled);
  auto key = parse_minisign_key(updates.config.pubkey);
  if (!key) return fail(map_update_error({UpdateError::Kind::kOther, "the updater public key is invalid"}));
  auto release = check_for_update(updates.config, current_version);
  if (!release) return fail(map_update_error(release.error()));
  if (!*release) return fail(kUpToDate);

  // The package stays in memory until its signature has been verified.
  auto package = download((*release)->url, current_version, on_progress);
  if (!package) return fail(map_update_error(package.error()));
  if (auto verified = verify_minisign(*key, (*release)->signature, *package); !verified)
    return fail(map_update_error({UpdateError::Kind::kSignature, verified.error()}));

  fs::path target = updates.config.executable.empty() ? running_executable_path() : updates.config.executable;
  if (target.empty()) return fail(map_update_error({UpdateError::Kind::kOther, "the running executable cannot be found"}));
  return replace_executable(target, *package);
}

}  // namespace tessary::updates
