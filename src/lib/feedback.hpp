// Feedback: turns the user's feedback into a prefilled report on the product's public feedback
// page and opens that page in the default browser. Nothing is sent by the application itself.
//
// Holds no state; takes no locks. The browser is started through an opener that the shell
// supplies (open_url_in_browser by default): a child process with an argument vector, never a
// shell, and never waited for.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.hpp"

namespace tessary::feedback {

// The product's page that opens a new report; it takes the query parameters `title` and `body`.
inline constexpr std::string_view kFeedbackPageUrl = "https://github.com/tessary/tessary/issues/new";

// Opens an address in the user's browser; fails when the browser cannot be started.
using UrlOpener = std::function<Result<void>(const std::string& url)>;

// The address of the prefilled report: checks the kind and the length, then adds `title` and
// `body` to `page` as form-encoded query parameters.
Result<std::string> feedback_url(std::string_view page, std::string_view kind, std::string_view description,
                                 std::string_view version);

// The command: composes the report for the running `version` and opens it with `open`.
Result<void> feedback_open(std::string_view kind, std::string_view description, std::string_view version,
                           const UrlOpener& open);

// Starts `xdg-open <url>` without waiting for it (the child is reaped in the background).
Result<void> open_url_in_browser(const std::string& url);

// Starts `argv` (argv[0] looked up in PATH) without waiting; false when it cannot be started.
bool spawn_detached(const std::vector<std::string>& argv);

// application/x-www-form-urlencoded: a blank becomes "+", bytes other than letters, digits and
// "*-._" become %XX.
std::string form_urlencode(std::string_view text);

}  // namespace tessary::feedback
