/*
 * Matches table names from several sources (a model's choice, knowledge references, a vocabulary,
 * an earlier query) to the tables of the captured rows. The common key is the "schema.table" text
 * that table_id_of builds, compared exactly and with case. Functions that walk the rows or the
 * available identifiers keep that order in their results, while knowledge_bound_tables follows the
 * knowledge list. Knowledge is picked by match_knowledge_by_words, which leaves out pinned
 * revisions, so callers here add those themselves where they need them. Nothing is kept between
 * calls; only table_match_records writes to an argument, its counts.
 */
#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "ai_context/ai_context.hpp"
#include "knowledge/knowledge.hpp"
#include "query_analysis/query_analysis.hpp"
#include "sources/connector.hpp"
#include "sql/sql.hpp"
#include "sql/walk.hpp"

namespace tessary::ai_context {

namespace {

// A missing cell and a null cell both read as empty text. The view points into the row, so it must
// not outlive it.
std::string_view cell(const CatalogRow& row, std::size_t i) {
  if (i >= row.size() || !row[i]) return {};
  return *row[i];
}

using WordSet = std::unordered_set<std::string>;

// The words of `name` and their singular variants that `vocabulary` holds, each once, in the
// order met.
void add_matched_words(const WordSet& vocabulary, std::string_view name, std::vector<std::string>& into) {
  for (auto& w : identifier_words(name)) {
    for (auto& v : singular_variants(w)) {
      // A word and its singular are tested separately: "orders" adds both "orders" and "order" if
      // the vocabulary holds both. The search of the output also drops repeats from earlier calls,
      // as when several columns of a table share a word.
      if (vocabulary.count(v) && std::find(into.begin(), into.end(), v) == into.end()) into.push_back(std::move(v));
    }
  }
}

// Id and version must both match, so another version of the same definition does not count as
// selected.
bool selected(const std::vector<wire::RevisionRef>& refs, const knowledge::Revision& r) {
  return std::any_of(refs.begin(), refs.end(), [&](const auto& p) { return p.id == r.id && p.version == r.version; });
}

// Every table reference of the parsed statements, each as its name parts exactly as written.
class TableReferences : public sql::Visitor {
 public:
  std::vector<std::vector<std::string>> names;
  bool table_factor(sql::TableFactor& f) override {
    // A table factor with arguments is a function call, such as generate_series(1, 10), and names
    // no captured table.
    if (f.kind == sql::TableFactorKind::Table && !f.has_args) {
      std::vector<std::string> parts;
      for (const auto& p : f.name.parts) parts.push_back(p.ident.value);
      names.push_back(std::move(parts));
    }
    return true;
  }
};

}  // namespace

// The dot is always there, so a row without a schema gives ".orders". Dots inside names are not
// escaped, which is why previous_query_tables tries more than one split.
std::string table_id_of(const CatalogRow& row) {
  std::string id(cell(row, 0));
  id.push_back('.');
  id.append(cell(row, 1));
  return id;
}

std::vector<std::string> distinct_table_ids(const std::vector<CatalogRow>& rows) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const auto& row : rows) {
    std::string id = table_id_of(row);
    if (seen.insert(id).second) out.push_back(std::move(id));
  }
  return out;
}

std::vector<CatalogRow> table_schema_rows(const std::vector<CatalogRow>& rows, std::string_view id) {
  std::vector<CatalogRow> out;
  for (const auto& row : rows) {
    if (row.size() >= 5 && table_id_of(row) == id) out.push_back(row);
  }
  return out;
}

FocusedCatalog focus_selected_tables(const std::vector<CatalogRow>& rows, const std::vector<std::string>& chosen,
                                     std::string_view text, const std::vector<knowledge::Revision>& knowledge,
                                     const std::vector<wire::RevisionRef>& pinned) {
  FocusedCatalog out;
  const std::unordered_set<std::string> wanted(chosen.begin(), chosen.end());
  std::unordered_set<std::string> kept, all;
  for (const auto& row : rows) {
    std::string id = table_id_of(row);
    // A chosen identifier that no row carries adds nothing, so the chosen count can be lower than
    // the number of names asked for.
    if (wanted.count(id)) {
      out.rows.push_back(row);
      kept.insert(id);
    }
    all.insert(std::move(id));
  }
  out.chosen = kept.size();
  out.total = all.size();
  // Only the kept rows serve as hints, so this must follow the loop; a revision gets no hint
  // points for a table that was left out.
  out.knowledge = match_knowledge_by_words(knowledge, text, out.rows, pinned);
  return out;
}

std::vector<std::string> knowledge_bound_tables(const std::vector<knowledge::Revision>& knowledge,
                                                std::string_view text,
                                                const std::vector<wire::RevisionRef>& pinned) {
  // Without hint rows a revision can be picked only through a question word in its name.
  auto picks = match_knowledge_by_words(knowledge, text, {}, pinned);
  std::vector<std::string> out;
  for (const auto& r : knowledge) {
    // Pinned revisions count whatever their status, and are tested apart because the matcher never
    // returns them.
    if (!selected(picks, r) && !selected(pinned, r)) continue;
    for (const auto& ref : r.document.references) out.push_back(ref.schema + "." + ref.table);
  }
  return out;
}

std::vector<TableMatch> table_match_records(const std::vector<std::string>& tables,
                                            const std::vector<CatalogRow>& rows,
                                            const std::vector<std::string>& vocabulary,
                                            std::unordered_map<std::string, std::size_t>& counts) {
  const WordSet words(vocabulary.begin(), vocabulary.end());
  // The column names of each table, gathered in one walk of the rows.
  std::unordered_map<std::string, std::vector<std::string_view>> columns;
  if (!words.empty()) {
    // The views borrow from the rows, which outlive this map. With an empty vocabulary the walk is
    // skipped, and each table still gets an empty record.
    for (const auto& row : rows) columns[table_id_of(row)].push_back(cell(row, 2));
  }
  std::vector<TableMatch> out;
  out.reserve(tables.size());
  for (const auto& table : tables) {
    TableMatch m;
    if (!words.empty()) {
      // Only the first dot separates the schema: "sales.orders.2024" is matched on "orders.2024",
      // and a name without a dot is used whole.
      const std::size_t dot = table.find('.');
      add_matched_words(words, dot == std::string::npos ? std::string_view(table) : std::string_view(table).substr(dot + 1),
                        m.name_matches);
      if (auto it = columns.find(table); it != columns.end()) {
        for (auto name : it->second) add_matched_words(words, name, m.column_matches);
      }
      // The union makes a word count once per table. If "order" is met by both the name "orders"
      // and the column "order_id", its count rises by one, not two.
      std::unordered_set<std::string> met(m.name_matches.begin(), m.name_matches.end());
      met.insert(m.column_matches.begin(), m.column_matches.end());
      for (const auto& w : met) ++counts[w];
    }
    out.push_back(std::move(m));
  }
  return out;
}

std::vector<std::string> collect_skipped_knowledge(const std::vector<knowledge::Revision>& knowledge,
                                                   const std::vector<wire::RevisionRef>& refs,
                                                   const std::vector<std::string>& words, std::size_t limit) {
  const WordSet set(words.begin(), words.end());
  std::vector<std::string> out;
  for (const auto& r : knowledge) {
    if (out.size() >= limit) break;
    if (r.document.status == wire::DefinitionStatus::kTrusted) continue;
    // Compared by id alone, so any version of a definition already in use keeps it off this list.
    if (std::any_of(refs.begin(), refs.end(), [&](const auto& p) { return p.id == r.id; })) continue;
    std::vector<std::string> hit;
    add_matched_words(set, r.document.name, hit);
    if (!hit.empty()) out.push_back(r.document.name);
  }
  return out;
}

std::vector<std::string> previous_query_tables(std::string_view query, wire::Source kind,
                                               const std::vector<std::string>& available) {
  std::vector<std::string> out;
  const auto connector = sources::connector_for(kind);
  // Kinds with JSON queries never reach the SQL parser; one that offers no way to name the table
  // reads none.
  if (connector->json_queries) {
    if (!connector->ask_query_table) return out;
    auto table = connector->ask_query_table(query);
    if (table && std::find(available.begin(), available.end(), *table) != available.end()) out.push_back(*table);
    return out;
  }
  auto statements = sql::parse_statements(query, query_analysis::sql_dialect_for_source(kind));
  if (!statements) return out;
  TableReferences refs;
  for (auto& s : *statements) sql::walk(s, refs);
  for (const auto& id : available) {
    bool referred = false;
    // Each dot is tried as the border between schema and table, since either may contain one:
    // "a.b.c" is split as "a" and "b.c", then as "a.b" and "c".
    for (std::size_t dot = id.find('.'); dot != std::string::npos && !referred; dot = id.find('.', dot + 1)) {
      const std::string_view prefix = std::string_view(id).substr(0, dot);
      const std::string_view suffix = std::string_view(id).substr(dot + 1);
      for (const auto& parts : refs.names) {
        // A bare name fits every schema, so "orders" selects both "sales.orders" and "hr.orders".
        // In a three-part name the first part is not compared.
        if ((parts.size() == 1 && parts[0] == suffix) ||
            (parts.size() == 2 && parts[0] == prefix && parts[1] == suffix) ||
            (connector->three_part_table_names && parts.size() == 3 && parts[1] == prefix && parts[2] == suffix)) {
          referred = true;
          break;
        }
      }
    }
    if (referred) out.push_back(id);
  }
  return out;
}

}  // namespace tessary::ai_context
