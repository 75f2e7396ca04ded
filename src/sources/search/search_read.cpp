// One search read: the mapping preflight, the search, and their race against the user's
// cancellation and the 15-second client deadline. A lost race abandons the HTTP exchange; the
// cluster is left to the 10-second server timeout that every search body carries.
#include "platform/http_client.hpp"
#include "runtime/race.hpp"
#include "sources/search/search.hpp"

namespace tessary::sources {

namespace {

constexpr std::string_view kTooLarge =
    "Search response exceeds the preview byte limit. Narrow the index, fields or buckets.";

// Builds the user's sentence from the status and the kind of cluster alone, so no text from the
// cluster's error body gets into it.
std::string status_sentence(long status, wire::Source kind) {
  switch (status) {
    case 401:
      return "Search authentication failed. Replace invalid or expired credentials in connection settings, then "
             "reconnect.";
    case 403:
      // The two products name their permissions differently, so the advice on a 403 has to follow
      // the connection's kind.
      if (kind == wire::Source::kOpensearch) {
        return "OpenSearch access was denied. Grant index read (indices:data/read/*) and mapping "
               "(indices:admin/mappings/get) permissions for this connection's index scope, then retry.";
      }
      return "Elasticsearch access was denied. Grant read and view_index_metadata permissions for this "
             "connection's index scope, then retry.";
    case 404:
      return "No matching index or mapping was found within this connection's scope.";
    case 429:
      return "The search cluster is busy. Try again shortly.";
    default:
      return "The search cluster rejected the read request (HTTP " + std::to_string(status) + ").";
  }
}

// Mostly references to what the caller owns, so it must not outlive that; `run_search_read` builds
// it inside the step, over the step's own copies.
struct Exchange {
  const platform::HttpClientOptions& options;
  const wire::ConnectionInput& connection;
  SearchAuth auth;
  const runtime::CancelWatcher* abort;
};

// One request; the body of a 2xx answer within `limit`, else the sentence of its status, its
// size or (`no_answer`) its missing response.
Result<std::string> exchange(const Exchange& ex, platform::HttpRequest request, std::uint64_t limit,
                             std::string_view no_answer) {
  if (auto a = search_authorization(ex.connection, ex.auth)) request.headers.emplace_back("Authorization", *a);
  auto client = platform::HttpClient::create(ex.options);
  if (!client) return fail("Could not initialize verified search transport.");
  std::optional<std::string> refusal;
  std::string body;
  platform::HttpStreamHandlers handlers;
  bool head_seen = false;
  // Both handlers write to locals of this function by reference and return false to end the
  // transfer. The reason goes into `refusal`, since the return value cannot carry it.
  handlers.on_head = [&](const platform::HttpHead& head) {
    head_seen = true;
    // Any status outside 200 to 299 ends the exchange at the head, a redirect included, so an
    // error body is never collected.
    if (head.status < 200 || head.status > 299) {
      refusal = status_sentence(head.status, ex.connection.source);
      return false;
    }
    // Refuses early when the declared length is already too large. The length may be missing, so
    // the chunk handler counts the bytes as well.
    if (auto length = head.content_length(); length && *length > limit) {
      refusal = std::string(kTooLarge);
      return false;
    }
    return true;
  };
  handlers.on_chunk = [&](std::string_view chunk) {
    // The body never grows past `limit`, so the subtraction cannot wrap. With a limit of 100 and
    // 90 bytes held, a chunk of 10 is taken and one of 11 is refused before it is appended.
    if (chunk.size() > limit - body.size()) {
      refusal = std::string(kTooLarge);
      return false;
    }
    body.append(chunk);
    return true;
  };
  auto head = client->stream(request, handlers, ex.abort);
  // Looked at before the stream's own result, because a transfer that a handler ended may also
  // come back as an error, and the handler's reason is the more exact one.
  if (refusal) return fail(std::move(*refusal));
  if (!head) {
    // With a head seen the cluster did answer and the body broke off; without one there was no
    // answer, and the caller's sentence applies.
    if (head_seen) return fail("Search response transport failed. Server termination is not confirmed.");
    return fail(std::string(no_answer));
  }
  return body;
}

Result<std::string> fetch_search_mappings(const Exchange& ex, std::string_view target) {
  auto url = build_search_url(ex.connection, target, "_mapping");
  if (!url) return fail(std::move(url.error()));
  platform::HttpRequest request;
  request.method = "GET";
  // Wildcards expand to open indices only, and a pattern without a match or a missing index is an
  // error, so a wrong name does not come back as an empty mapping.
  request.url = *url + "?expand_wildcards=open&allow_no_indices=false&ignore_unavailable=false";
  return exchange(ex, std::move(request), kSearchMappingBodyLimit,
                  "Could not read search mappings. Check the host, TLS trust and connectivity. Server termination is "
                  "not confirmed.");
}

// Runs inside the race and makes one exchange for a mapping read, two for a search. Each step must
// succeed before the next, so a search is sent only after its mapping has passed every check.
Result<wire::QueryResult> send_search_request(const Exchange& ex, const SearchSettings& settings,
                                              std::string_view text, bool mapping_read, runtime::SteadyTime start) {
  if (mapping_read) {
    auto body = fetch_search_mappings(ex, settings.index_pattern);
    if (!body) return fail(std::move(body.error()));
    return check_search_mappings(*body, settings.index_pattern, start);
  }
  auto request = parse_search_request(text);
  if (!request) return fail(std::move(request.error()));
  // Done before any traffic, so a target outside the scope costs no request; the names the cluster
  // resolves are checked again afterwards.
  if (auto r = check_index_in_scope(request->index, settings.index_pattern); !r) return fail(std::move(r.error()));
  auto mappings = fetch_search_mappings(ex, request->index);
  if (!mappings) return fail(std::move(mappings.error()));
  auto indices = resolve_search_indices(*mappings, settings.index_pattern, request->index);
  if (!indices) return fail(std::move(indices.error()));
  // The URL carries the resolved concrete names, not the target as written. An index that starts
  // to match the pattern after the preflight is therefore not searched.
  auto url = build_search_url(ex.connection, *indices, "_search");
  if (!url) return fail(std::move(url.error()));
  platform::HttpRequest post;
  post.method = "POST";
  // With partial results off, a failing shard makes the search an error, so totals over only some
  // of the shards are not shown as complete.
  post.url = *url +
             "?allow_partial_search_results=false&allow_no_indices=false&ignore_unavailable=false&expand_wildcards="
             "open&max_concurrent_shard_requests=2";
  post.headers = {{"Content-Type", "application/json"}};
  // The body is written from the parsed request and not from the user's text, which brings in the
  // server timeout, the effective size and the normalized aggregations.
  post.body = encode_search_body(*request);
  auto body = exchange(ex, std::move(post), kSearchAnswerBodyLimit,
                       "Could not complete the search read. Check the host, TLS trust and connectivity; the cluster "
                       "may continue until its search timeout.");
  if (!body) return fail(std::move(body.error()));
  return read_search_response(*body, *request, start);
}

}  // namespace

// Settles everything that needs no network first, then races the exchanges. Failures up to that
// point are returned directly, and an invalid connection is reported even when the query is
// already cancelled.
RunOutcome run_search_read(const wire::ConnectionInput& connection, const runtime::CancelWatcher& cancel,
                           std::string_view text, bool mapping_read) {
  if (auto r = validate_search_connection(connection); !r) return std::unexpected(stop(StopKind::kRefused, r.error()));
  if (cancel.is_cancelled()) return std::unexpected(stop(StopKind::kCancelled, "Search cancelled before execution."));
  auto settings = parse_search_settings(connection);
  if (!settings) return std::unexpected(stop(StopKind::kRefused, settings.error()));
  auto options = build_search_transport(connection);
  if (!options) return std::unexpected(stop(StopKind::kFailed, options.error()));
  // One start time serves the whole read, so the reported duration of a search includes its
  // mapping preflight.
  const runtime::SteadyTime start = runtime::steady_now();
  const std::string cancelled =
      mapping_read ? "Mapping read cancelled on this device. Server termination is not confirmed."
                   : "Read cancelled on this device. Server termination is not confirmed; search requests use a "
                     "10-second server timeout.";
  const std::string timed_out =
      mapping_read ? "Mapping read exceeded the 15-second client deadline. Server termination is not confirmed."
                   : "Read exceeded the 15-second client deadline. Server termination is not confirmed; search "
                     "requests use a 10-second server timeout.";
  // The step owns copies of what it reads, since a lost race leaves it running until its
  // transfer notices the abort.
  auto abort = std::make_shared<runtime::CancelPair>(runtime::make_cancel_signal());
  auto step = [abort, connection = connection, settings = *settings, options = std::move(*options),
               text = std::string(text), mapping_read, start]() {
    // Built when the step runs, so its references point at the closure's copies and not at the
    // caller's arguments, which may be gone after a lost race.
    Exchange ex{options, connection, settings.auth, &abort->watcher};
    return send_search_request(ex, settings, text, mapping_read, start);
  };
  // The race watches a signal of the read's own that only the user's cancellation sets: when
  // the query's signal closes (its owner went away) the read runs on to its answer or deadline.
  auto user = std::make_shared<runtime::CancelPair>(runtime::make_cancel_signal());
  runtime::CancelSubscription relay = cancel.on_cancel([user] { user->trigger.fire_always(); });
  // One deadline covers both exchanges: a preflight of 6 seconds leaves the search 9. The last
  // argument fires `abort`, the signal that the HTTP transfers watch.
  auto race = runtime::race(std::move(step), &user->watcher, runtime::deadline_after(std::chrono::seconds(15)),
                            [abort] { abort->trigger.fire_always(); });
  relay.reset();
  switch (race.end) {
    case runtime::RaceEnd::kCancelled:
      return std::unexpected(Stop{StopKind::kCancelled, false, cancelled});
    case runtime::RaceEnd::kTimedOut:
      return std::unexpected(stop(StopKind::kTimedOut, timed_out));
    case runtime::RaceEnd::kFinished:
      break;
  }
  // A step that threw or left no value has no sentence of its own, so this has to be ruled out
  // before the value is read.
  if (race.threw || !race.value) return std::unexpected(stop(StopKind::kInterrupted, "Search read task interrupted."));
  if (!*race.value) return std::unexpected(stop(StopKind::kFailed, std::move(race.value->error())));
  // Two layers are taken off here, the race's optional value and the read's own result; the tests
  // above have shown that both are filled.
  return std::move(**race.value);
}

}  // namespace tessary::sources
