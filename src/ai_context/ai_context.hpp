// What a model is shown of a connection: the word splitting of questions and names, the choice of
// the captured schema rows and knowledge revisions that fit a byte budget, the table hints of a
// table-selection request, and the checks that hold a model's proposal to the captured schema
// and to the selected catalog of a catalog-scoped connection.
//
// Owns: no state. Locks: none. Every function is pure computation on the values handed in (no
// store, no model call) and may run on any thread. Never: alters an input row, names an engine
// (what differs per kind comes from the kind's Connector descriptor).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "runtime/result.hpp"
#include "wire/knowledge.hpp"
#include "wire/query_result.hpp"
#include "wire/source.hpp"
#include "wire/value.hpp"

namespace tessary::knowledge {
struct Revision;
}

namespace tessary::ai_context {

using CatalogRow = wire::Row;

// A captured foreign key by the (schema, table) of its two ends.
struct RelationshipEnds {
  std::string source_schema, source_table;
  std::string target_schema, target_table;
};

// ---- Words -------------------------------------------------------------------------------------

// The words of a text in order (duplicates kept): split at every character that is not a letter
// or number and before an upper-case letter that follows a lower-case letter or digit; lower
// case; words of one character and stop words dropped.
std::vector<std::string> identifier_words(std::string_view text);
// The word followed by its singular variants (orders: order; boxes: boxe, box; categories:
// categorie, categori, category).
std::vector<std::string> singular_variants(std::string_view word);

// ---- Knowledge and table focusing --------------------------------------------------------------

inline constexpr std::size_t kMaxMatchedKnowledge = 8;
inline constexpr std::size_t kMaxMatchedKnowledgeBytes = 24576;

// At most 8 references of trusted, bound revisions that fit the words of `text`, best first,
// within 24,576 bytes of revision JSON; a pinned identifier never repeats.
std::vector<wire::RevisionRef> match_knowledge_by_words(const std::vector<knowledge::Revision>& knowledge,
                                                        std::string_view text,
                                                        const std::vector<CatalogRow>& hint_rows,
                                                        const std::vector<wire::RevisionRef>& pinned);

struct FocusedCatalog {
  std::vector<CatalogRow> rows;
  std::vector<wire::RevisionRef> knowledge;
  std::size_t chosen = 0;
  std::size_t total = 0;
};

// Every row when the rows fit `budget` bytes of row JSON; otherwise the best-ranked tables that
// fit (required tables always), in first-appearance order.
FocusedCatalog focus_relevant_tables(const std::vector<CatalogRow>& rows, const std::vector<std::string>& required,
                                     std::string_view text, const std::vector<knowledge::Revision>& knowledge,
                                     const std::vector<wire::RevisionRef>& pinned,
                                     const std::vector<RelationshipEnds>& relationships, uint64_t budget);

// ---- Table hints -------------------------------------------------------------------------------

struct TableHint {
  std::string id;
  std::vector<std::string> field_hints;   // at most 6, best match first
  std::vector<std::string> descriptions;  // at most 2
};
// The number of distinct words (or singular variants of them) of `name` in `question_words`.
std::size_t hint_match_count(const std::vector<std::string>& question_words, std::string_view name);
std::vector<TableHint> build_table_hints(const std::vector<CatalogRow>& rows,
                                         const std::vector<knowledge::Revision>& knowledge,
                                         std::string_view question);
// {id, fieldHints, descriptions}
wire::Value table_hint_value(const TableHint& hint);

// ---- Table identifiers, chosen tables and word sets ---------------------------------------------

// "schema.table" of a row's first two cells, a missing cell counting as empty text.
std::string table_id_of(const CatalogRow& row);
// The distinct table identifiers of the rows, in order of first appearance.
std::vector<std::string> distinct_table_ids(const std::vector<CatalogRow>& rows);
// Copies of the rows of at least five cells whose identifier equals `id` exactly, in order.
std::vector<CatalogRow> table_schema_rows(const std::vector<CatalogRow>& rows, std::string_view id);

// The chosen tables' rows in catalogue order, the knowledge matched for them, the number of
// distinct tables kept and of tables in the rows.
FocusedCatalog focus_selected_tables(const std::vector<CatalogRow>& rows, const std::vector<std::string>& chosen,
                                     std::string_view text, const std::vector<knowledge::Revision>& knowledge,
                                     const std::vector<wire::RevisionRef>& pinned);
// The tables ("schema.table") that the knowledge best matching `text`, and the pinned
// revisions, refer to; repeats kept.
std::vector<std::string> knowledge_bound_tables(const std::vector<knowledge::Revision>& knowledge,
                                                std::string_view text,
                                                const std::vector<wire::RevisionRef>& pinned);

// The model's table choice ({"tables": [...]} or [[...]]) held to the catalogue: one to eight
// distinct identifiers of it, then the required ones it did not name; at most 32 in all.
Result<std::vector<std::string>> validate_schema_selection(const wire::Value& answer,
                                                           const std::vector<CatalogRow>& rows,
                                                           const std::vector<std::string>& required);

// How one table meets a vocabulary: the words of its name (the text after the identifier's first
// dot) and of its column names, or their singular variants, that the vocabulary holds.
struct TableMatch {
  std::vector<std::string> name_matches;
  std::vector<std::string> column_matches;
};
// One record per table identifier, in order; `counts` gains one per table for each distinct word
// it meets.
std::vector<TableMatch> table_match_records(const std::vector<std::string>& tables,
                                            const std::vector<CatalogRow>& rows,
                                            const std::vector<std::string>& vocabulary,
                                            std::unordered_map<std::string, std::size_t>& counts);

// The names of the first `limit` definitions that are not trusted, not named (by id) in `refs`
// and whose name has a word (or a singular variant of one) in `words`.
std::vector<std::string> collect_skipped_knowledge(const std::vector<knowledge::Revision>& knowledge,
                                                   const std::vector<wire::RevisionRef>& refs,
                                                   const std::vector<std::string>& words, std::size_t limit);

// The identifiers among `available` that an earlier query of the kind reads: a SQL text's table
// references (one part the suffix after a dot of the identifier, two parts prefix and suffix),
// the table of a query JSON as the kind names it; text that does not parse reads none.
std::vector<std::string> previous_query_tables(std::string_view query, wire::Source kind,
                                               const std::vector<std::string>& available);

// ---- Proposal checks ---------------------------------------------------------------------------

// A catalog-scoped kind's proposal checked against its selected catalog and schema (the
// `database` setting's JSON); the text to check next. Other kinds get the text unchanged.
Result<std::string> validate_proposal_scope(std::string_view sql, wire::Source kind,
                                            const std::optional<std::string>& scope);

// The names a proposal uses held to the captured schema rows: SQL tables and columns (outputs,
// aliases and CTEs count as known), the collection of a document request; a kind without names
// of its own passes.
Result<void> validate_proposal_names(std::string_view proposal, wire::Source kind,
                                     const std::vector<CatalogRow>& rows);

// The identifier check of table-metadata requests lives in wire (`wire::validate_identifier`).

}  // namespace tessary::ai_context
