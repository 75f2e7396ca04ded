// Staged edits of an engine that bounds its own calls: loading the edit context and applying run
// on the blocking pool within the 15-second edit deadline, and a lost race stops the run's
// session through its abandon signal (only the engine can reach its session's kill). The engine
// gives the three steps and its own metadata sentence.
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

// Steps: a type with
//   static Result<EditContext> load(const wire::ConnectionInput&, const std::string& schema,
//                                   const std::string& table, runtime::Abandon&);
//   static Result<EditOutcome> apply(const EditCall&, const wire::TableEditApplyRequest&,
//                                    runtime::Abandon&);
//   static bool key_type_supported(std::string_view data_type);
//   static constexpr std::string_view context_timed_out;
template <class Steps>
class DeadlineEditEngine final : public EditEngine {
 public:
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
        [call, request](runtime::Abandon& abandon) { return Steps::apply(call, request, abandon); });
    if (!outcome) return unknown_outcome(std::string(kEditApplyTimedOut));
    return std::move(*outcome);
  }
  bool column_type_supported(const EditColumn& column) const override {
    return Steps::key_type_supported(column.data_type);
  }
  EditCallRules call_rules() const override {
    return {Steps::context_timed_out, Steps::context_timed_out, kEditApplyTimedOut, /*own_deadline=*/true,
            /*sentence_fails_command=*/false};
  }

 private:
  // None when the deadline passed first.
  template <class T, class Work>
  static std::optional<Result<T>> within_deadline(Work work) {
    return runtime::run_abandonable<T>(std::move(work), runtime::deadline_after(std::chrono::seconds(15)),
                                       kEditTaskInterrupted);
  }
  static Result<EditContext> load_within_deadline(const EditCall& call, const std::string& schema,
                                                  const std::string& table) {
    auto context = within_deadline<EditContext>(
        [input = *call.connection, schema, table](runtime::Abandon& abandon) {
          return Steps::load(input, schema, table, abandon);
        });
    if (!context) return fail(std::string(Steps::context_timed_out));
    return std::move(*context);
  }
};

}  // namespace tessary::sources
