// Staged edits of an engine that bounds its own calls: loading the edit context and applying run
// on the blocking pool within the 15-second edit deadline, and a lost race stops the run's
// session through its abandon signal (only the engine can reach its session's kill). The engine
// gives the three steps and its own metadata sentence as data.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "runtime/abandon.hpp"
#include "sources/edit_support.hpp"

namespace tessary::sources {

inline constexpr std::string_view kEditApplyTimedOut =
    "Edit transaction timed out; verify the database before retrying.";

// The engine's steps and its own sentence for a context load that ran out of time.
struct DeadlineEditSteps {
  Result<EditContext> (*load)(const wire::ConnectionInput& input, const std::string& schema,
                              const std::string& table, runtime::Abandon& abandon);
  Result<EditOutcome> (*apply)(const EditCall& call, const wire::TableEditApplyRequest& request,
                               runtime::Abandon& abandon);
  bool (*key_type_supported)(std::string_view data_type);
  std::string_view context_timed_out;
};

class DeadlineEditEngine final : public EditEngine {
 public:
  explicit DeadlineEditEngine(DeadlineEditSteps steps) : steps_(steps) {}
  Result<EditContext> load_context(const EditCall& call, const std::string& schema,
                                   const std::string& table) const override {
    return load_within_deadline(call, schema, table);
  }
  Result<EditContext> load_preview_context(const EditCall& call,
                                           const wire::TableEditRequest& request) const override {
    return load_within_deadline(call, request.schema, request.table);
  }
  Result<EditOutcome> apply(const EditCall& call, const wire::TableEditApplyRequest& request) const override {
    auto outcome = within_deadline<EditOutcome>(
        [apply = steps_.apply, call, request](runtime::Abandon& abandon) { return apply(call, request, abandon); });
    if (!outcome) return unknown_outcome(std::string(kEditApplyTimedOut));
    return std::move(*outcome);
  }
  bool column_type_supported(const EditColumn& column) const override {
    return steps_.key_type_supported(column.data_type);
  }
  EditCallRules call_rules() const override {
    return {steps_.context_timed_out, steps_.context_timed_out, kEditApplyTimedOut, /*own_deadline=*/true,
            /*sentence_fails_command=*/false};
  }

 private:
  // None when the deadline passed first.
  template <class T, class Work>
  static std::optional<Result<T>> within_deadline(Work work) {
    return runtime::run_abandonable<T>(std::move(work), runtime::deadline_after(std::chrono::seconds(15)),
                                       kEditTaskInterrupted);
  }
  Result<EditContext> load_within_deadline(const EditCall& call, const std::string& schema,
                                           const std::string& table) const {
    auto context = within_deadline<EditContext>(
        [load = steps_.load, input = *call.connection, schema, table](runtime::Abandon& abandon) {
          return load(input, schema, table, abandon);
        });
    if (!context) return fail(std::string(steps_.context_timed_out));
    return std::move(*context);
  }

  DeadlineEditSteps steps_;
};

}  // namespace tessary::sources
