/*
 * Ranks knowledge revisions and tables by the words they share with a question, then keeps what
 * fits a limit. focus_relevant_tables runs the knowledge matcher twice: first without rows, to
 * learn which tables the knowledge points to, and again with the rows it kept, to choose the
 * knowledge to return. build_table_hints uses the same word matching to pick a few columns and
 * descriptions per table. Sorting is stable throughout, so equal scores keep input order and the
 * same input gives the same answer. All sets and maps are local to a call.
 */
#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "ai_context/ai_context.hpp"
#include "ai_context/context_internal.hpp"
#include "knowledge/knowledge.hpp"
#include "wire/value.hpp"

namespace tessary::ai_context {

namespace {

std::string_view cell(const CatalogRow& row, std::size_t i) {
  if (i >= row.size() || !row[i]) return {};
  return *row[i];
}

// Must give the same text as table_id_of, because required names and knowledge references are
// compared with it as plain strings.
std::string table_id(std::string_view schema, std::string_view table) {
  std::string id;
  id.reserve(schema.size() + table.size() + 1);
  id.append(schema).push_back('.');
  id.append(table);
  return id;
}

// The byte length of the row's compact JSON array.
std::size_t row_size(const CatalogRow& row) {
  // Two brackets and the commas between cells, then each cell as quoted and escaped JSON, or 4 for
  // null. A row of "a" and null gives 2 + 1 + 3 + 4 = 10, the length of ["a",null].
  std::size_t n = 2 + (row.empty() ? 0 : row.size() - 1);
  for (const auto& c : row) n += c ? wire::to_json(wire::Value::string(*c)).size() : 4;
  return n;
}

using WordSet = std::unordered_set<std::string>;

// Whether the name word or one of its singular variants is in the set.
bool word_hits(const WordSet& set, const std::string& word) {
  // Only the name's word is reduced to its singular, not the set: a set holding "order" is hit by
  // the name "orders", but a set holding only "orders" is not hit by "order".
  for (const auto& v : singular_variants(word)) {
    if (set.count(v)) return true;
  }
  return false;
}

std::size_t distinct_hits(const WordSet& set, std::string_view name) {
  std::set<std::string> hit;
  for (auto& w : identifier_words(name)) {
    // Stores the word itself, not the variant that hit, so "orders" counts once even when the set
    // holds both "orders" and "order". hint_match_count stores variants and would count two.
    if (word_hits(set, w)) hit.insert(w);
  }
  return hit.size();
}

// Trims the ends, joins inner runs of white space into one space and lowers the case, so "  Net
// Revenue " and "net revenue" compare equal.
std::string normalised_metric_name(std::string_view name) {
  std::string out;
  std::size_t i = 0;
  while (i < name.size()) {
    while (i < name.size() && std::isspace(static_cast<unsigned char>(name[i]))) ++i;
    std::size_t j = i;
    while (j < name.size() && !std::isspace(static_cast<unsigned char>(name[j]))) ++j;
    if (j > i) {
      if (!out.empty()) out.push_back(' ');
      out.append(name.substr(i, j - i));
    }
    i = j;
  }
  return lower_text(out);
}

bool is_pinned(const std::vector<wire::RevisionRef>& pinned, const knowledge::Revision& r) {
  return std::any_of(pinned.begin(), pinned.end(), [&](const auto& p) { return p.id == r.id && p.version == r.version; });
}

// The standard library has no hash for pairs, which the sets and maps keyed by schema and table
// need.
struct PairHash {
  std::size_t operator()(const std::pair<std::string, std::string>& p) const {
    return std::hash<std::string>()(p.first) * 31 + std::hash<std::string>()(p.second);
  }
};
using PairSet = std::unordered_set<std::pair<std::string, std::string>, PairHash>;

}  // namespace

std::vector<wire::RevisionRef> match_knowledge_by_words(const std::vector<knowledge::Revision>& knowledge,
                                                        std::string_view text,
                                                        const std::vector<CatalogRow>& hint_rows,
                                                        const std::vector<wire::RevisionRef>& pinned) {
  using wire::DefinitionKind;
  using wire::DefinitionStatus;
  WordSet question;
  for (auto& w : identifier_words(text)) question.insert(std::move(w));
  PairSet hints;
  // Schema and table are lowered here and for the references below, so the matcher ignores case,
  // unlike the table identifiers in focus_relevant_tables.
  for (const auto& row : hint_rows) hints.emplace(lower_text(cell(row, 0)), lower_text(cell(row, 1)));
  PairSet knowledge_pairs;
  std::set<std::string> pinned_metric_names;
  // First pass: gathers the tables of pinned revisions and of trusted metrics and glossary entries
  // whose name meets the question. It must finish before scoring, where another revision can count
  // as relevant by sharing one of these tables, wherever it stands in the list.
  for (const auto& r : knowledge) {
    const auto& d = r.document;
    if (!d.binding) continue;
    bool metric_or_glossary = d.kind == DefinitionKind::kMetric || d.kind == DefinitionKind::kGlossary;
    bool taken = is_pinned(pinned, r) ||
                 (d.status == DefinitionStatus::kTrusted && metric_or_glossary && distinct_hits(question, d.name) > 0);
    if (!taken) continue;
    for (const auto& ref : d.references) knowledge_pairs.emplace(lower_text(ref.schema), lower_text(ref.table));
  }
  for (const auto& r : knowledge) {
    if (r.document.kind == DefinitionKind::kMetric && is_pinned(pinned, r)) {
      // Gathered even from a pinned metric without a binding, so that a second metric of the same
      // name is not offered beside the pinned one.
      pinned_metric_names.insert(normalised_metric_name(r.document.name));
    }
  }
  struct Scored {
    const knowledge::Revision* r;
    std::size_t score;
  };
  std::vector<Scored> scored;
  for (const auto& r : knowledge) {
    const auto& d = r.document;
    if (d.status != DefinitionStatus::kTrusted || !d.binding) continue;
    // Matches on id alone, so a different version of a pinned definition is left out too.
    if (std::any_of(pinned.begin(), pinned.end(), [&](const auto& p) { return p.id == r.id; })) continue;
    if (d.kind == DefinitionKind::kMetric && pinned_metric_names.count(normalised_metric_name(d.name))) continue;
    bool hint = false, ref_hit = false;
    for (const auto& ref : d.references) {
      std::pair<std::string, std::string> pair{lower_text(ref.schema), lower_text(ref.table)};
      if (hints.count(pair)) hint = true;
      // The two flags may come from different references: one may be a hinted table while another
      // meets the question. Once ref_hit is set the word check is skipped, but the search for a
      // hint goes on.
      if (!ref_hit && (distinct_hits(question, ref.table) > 0 || knowledge_pairs.count(pair))) ref_hit = true;
    }
    std::size_t name_hits = distinct_hits(question, d.name);
    // Capped so that a long definition cannot win by sheer number of words.
    std::size_t text_hits = std::min<std::size_t>(distinct_hits(question, d.definition), 3);
    bool metric_or_glossary = d.kind == DefinitionKind::kMetric || d.kind == DefinitionKind::kGlossary;
    if (name_hits > 0) {
      // Name words dominate: two of them, a hint and five definition words give 20 + 3 + 3 = 26.
      // One more name word outweighs the hint and the definition together, which reach 6 at most.
      scored.push_back({&r, 10 * name_hits + (hint ? 3 : 0) + text_hits});
    } else if (hint && ref_hit && !metric_or_glossary) {
      // Without a name hit the score is 3 to 6, always below the 10 that one name word gives.
      // Metrics and glossary entries cannot enter this way.
      scored.push_back({&r, 3 + text_hits});
    }
  }
  std::stable_sort(scored.begin(), scored.end(), [](const Scored& a, const Scored& b) { return a.score > b.score; });
  std::vector<wire::RevisionRef> out;
  std::size_t total = 0;
  for (const auto& s : scored) {
    if (out.size() >= kMaxMatchedKnowledge) break;
    std::size_t len = knowledge::serialize_revision(*s.r).size();
    // Skips a revision that is too large but goes on, so a smaller one of lower rank can still
    // fit. With sizes 20,000, 5,000 and 4,000 the first and third are taken, 24,000 bytes in all.
    if (total + len > kMaxMatchedKnowledgeBytes) continue;
    out.push_back({s.r->id, s.r->version});
    total += len;
  }
  return out;
}

FocusedCatalog focus_relevant_tables(const std::vector<CatalogRow>& rows, const std::vector<std::string>& required,
                                     std::string_view text, const std::vector<knowledge::Revision>& knowledge,
                                     const std::vector<wire::RevisionRef>& pinned,
                                     const std::vector<RelationshipEnds>& relationships, uint64_t budget) {
  FocusedCatalog out;
  // No table is chosen yet, so there are no hint rows to give. This result only marks tables as
  // backed by knowledge and is not returned.
  auto first = match_knowledge_by_words(knowledge, text, {}, pinned);
  std::unordered_set<std::string> knowledge_tables;
  for (const auto& r : knowledge) {
    bool in = is_pinned(pinned, r) ||
              std::any_of(first.begin(), first.end(), [&](const auto& p) { return p.id == r.id && p.version == r.version; });
    if (!in) continue;
    for (const auto& ref : r.document.references) knowledge_tables.insert(table_id(ref.schema, ref.table));
  }

  struct Table {
    std::string schema, table;
    std::vector<std::size_t> rows;
    uint64_t size = 0;
  };
  std::vector<Table> tables;
  std::unordered_map<std::pair<std::string, std::string>, std::size_t, PairHash> index;
  // Starting at 1 and adding one per row gives the exact size of the JSON array of rows: two rows
  // of 10 bytes make 1 + 11 + 11 = 23, which is two brackets, one comma and 20 bytes.
  uint64_t sum = 1;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    std::pair<std::string, std::string> key{std::string(cell(rows[i], 0)), std::string(cell(rows[i], 1))};
    // The map holds positions in the table list. The current size is the position a new table is
    // about to take, so the push must follow at once.
    auto [it, fresh] = index.emplace(key, tables.size());
    if (fresh) tables.push_back({key.first, key.second, {}, 0});
    Table& t = tables[it->second];
    t.rows.push_back(i);
    uint64_t size = row_size(rows[i]) + 1;
    t.size += size;
    sum += size;
  }
  out.total = tables.size();

  // When all rows fit they are returned in their original order, and neither ranking nor the
  // required list matters.
  if (sum <= budget) {
    out.rows = rows;
    out.chosen = out.total;
  } else {
    auto words = identifier_words(text);
    std::unordered_map<std::string, std::size_t> numbers;
    for (std::size_t w = 0; w < words.size(); ++w) {
      // Each question word is known by its position, and a variant keeps the first position it was
      // given. In "orders order" both words lead to position 0, so a table that meets them scores
      // once.
      for (auto& v : singular_variants(words[w])) numbers.emplace(std::move(v), w);
    }
    auto numbers_of = [&](std::string_view name, std::set<std::size_t>& into) {
      for (auto& w : identifier_words(name)) {
        for (auto& v : singular_variants(w)) {
          if (auto it = numbers.find(v); it != numbers.end()) into.insert(it->second);
        }
      }
    };
    std::vector<std::set<std::size_t>> name_sets(tables.size()), column_sets(tables.size());
    std::unordered_map<std::size_t, std::size_t> df;
    for (std::size_t t = 0; t < tables.size(); ++t) {
      numbers_of(tables[t].table, name_sets[t]);
      std::set<std::size_t> cols;
      for (std::size_t r : tables[t].rows) {
        if (rows[r].size() >= 3 && rows[r][2]) numbers_of(*rows[r][2], cols);
      }
      for (std::size_t w : cols) {
        // A word already met in the table's name is not scored again for its columns. The two sets
        // are therefore disjoint, and each table adds at most one to a word's count below.
        if (!name_sets[t].count(w)) column_sets[t].insert(w);
      }
      for (std::size_t w : name_sets[t]) ++df[w];
      for (std::size_t w : column_sets[t]) ++df[w];
    }
    const double n = static_cast<double>(tables.size());
    // Rare words weigh more. Among 100 tables a word met by one weighs ln(101), about 4.6, and a
    // word met by all weighs ln(2), about 0.7. The count is never zero, because weights are asked
    // only for words found in some table's sets.
    auto weight = [&](std::size_t w) { return std::log(n / static_cast<double>(df[w]) + 1.0); };
    std::vector<double> base(tables.size(), 0), bonus(tables.size(), 0);
    for (std::size_t t = 0; t < tables.size(); ++t) {
      double s = 0, c = 0;
      for (std::size_t w : name_sets[t]) s += weight(w);
      for (std::size_t w : column_sets[t]) c += weight(w);
      base[t] = 10 * s + 3 * c;
    }
    for (const auto& rel : relationships) {
      auto a = index.find({rel.source_schema, rel.source_table});
      auto b = index.find({rel.target_schema, rel.target_table});
      if (a == index.end() || b == index.end()) continue;
      // A table gains half the base score of its best related table: one with no match of its own,
      // linked to a table at 40, gets 20. Reading base and not bonus keeps the gain from passing
      // on over a second link, and taking the maximum stops many links from adding up.
      bonus[a->second] = std::max(bonus[a->second], 0.5 * base[b->second]);
      bonus[b->second] = std::max(bonus[b->second], 0.5 * base[a->second]);
    }
    std::unordered_set<std::string> required_set(required.begin(), required.end());
    std::vector<double> score(tables.size());
    for (std::size_t t = 0; t < tables.size(); ++t) {
      std::string id = table_id(tables[t].schema, tables[t].table);
      // A required entry may be a full identifier or a bare table name; a bare name makes that
      // table required in every schema.
      if (required_set.count(id) || required_set.count(tables[t].table)) {
        // Infinity is also the mark tested in the selection below, so knowledge tables get the
        // largest finite number instead: they rank above computed scores but must still fit the
        // budget.
        score[t] = std::numeric_limits<double>::infinity();
      } else if (knowledge_tables.count(id)) {
        score[t] = std::numeric_limits<double>::max();
      } else {
        score[t] = base[t] + bonus[t];
      }
    }
    std::vector<std::size_t> order(tables.size());
    for (std::size_t t = 0; t < order.size(); ++t) order[t] = t;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return score[a] > score[b]; });
    std::vector<bool> taken(tables.size(), false);
    uint64_t running = 1;
    for (std::size_t t : order) {
      // Required tables are taken even beyond the budget and still use it up, which can leave no
      // room for others. A table that does not fit is passed over, and smaller ones after it are
      // still tried.
      if (std::isinf(score[t]) || running + tables[t].size <= budget) {
        taken[t] = true;
        running += tables[t].size;
      }
    }
    // Goes back to first-appearance order, not rank. Rows come out grouped by table, even if the
    // input had them interleaved.
    for (std::size_t t = 0; t < tables.size(); ++t) {
      if (!taken[t]) continue;
      ++out.chosen;
      for (std::size_t r : tables[t].rows) out.rows.push_back(rows[r]);
    }
  }
  // Runs for both branches, after the rows are final, so hint points reflect the tables actually
  // returned.
  out.knowledge = match_knowledge_by_words(knowledge, text, out.rows, pinned);
  return out;
}

std::size_t hint_match_count(const std::vector<std::string>& question_words, std::string_view name) {
  WordSet set(question_words.begin(), question_words.end());
  std::set<std::string> hit;
  for (auto& w : identifier_words(name)) {
    for (auto& v : singular_variants(w)) {
      if (set.count(v)) hit.insert(v);
    }
  }
  return hit.size();
}

std::vector<TableHint> build_table_hints(const std::vector<CatalogRow>& rows,
                                         const std::vector<knowledge::Revision>& knowledge,
                                         std::string_view question) {
  std::vector<std::string> words;
  {
    std::set<std::string> seen;
    for (auto& w : identifier_words(question)) {
      if (seen.insert(w).second) words.push_back(std::move(w));
    }
  }
  WordSet question_set(words.begin(), words.end());
  std::vector<TableHint> hints;
  std::unordered_map<std::string, std::size_t> at;
  std::vector<std::vector<std::string>> columns;
  for (const auto& row : rows) {
    std::string id = table_id(cell(row, 0), cell(row, 1));
    // The hint list and the column lists grow together, so one position serves both.
    auto [it, fresh] = at.emplace(id, hints.size());
    if (fresh) {
      hints.push_back({id, {}, {}});
      columns.emplace_back();
    }
    // A row without a column name still creates its table's hint but adds no field.
    if (row.size() >= 3 && row[2]) columns[it->second].push_back(*row[2]);
  }
  for (std::size_t h = 0; h < hints.size(); ++h) {
    auto& names = columns[h];
    if (names.size() > 1) {
      std::vector<std::pair<std::size_t, std::string>> counted;
      // std::move is only a cast here; the name is moved inside emplace_back, after the count has
      // been computed from it.
      for (auto& n : names) counted.emplace_back(hint_match_count(words, n), std::move(n));
      // Equal counts keep catalogue order, so columns that match nothing can still fill the six
      // places.
      std::stable_sort(counted.begin(), counted.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
      names.clear();
      for (auto& [c, n] : counted) names.push_back(std::move(n));
    }
    if (names.size() > 6) names.resize(6);
    hints[h].field_hints = std::move(names);
    for (const auto& r : knowledge) {
      // Takes the first two fitting revisions in list order; they are not ranked.
      if (hints[h].descriptions.size() >= 2) break;
      const auto& d = r.document;
      if (d.status != wire::DefinitionStatus::kTrusted || !d.binding) continue;
      // A description needs only to refer to the table. Other kinds must also share a word with
      // the question through their name.
      bool fits = d.kind == wire::DefinitionKind::kDescription;
      if (!fits) {
        for (auto& w : identifier_words(d.name)) fits = fits || word_hits(question_set, w);
      }
      if (!fits) continue;
      bool refers = std::any_of(d.references.begin(), d.references.end(),
                                [&](const auto& ref) { return table_id(ref.schema, ref.table) == hints[h].id; });
      if (!refers) continue;
      hints[h].descriptions.push_back(d.name + ": " + first_scalars(d.definition, 160));
    }
  }
  return hints;
}

// Both lists are written even when empty, so the object has the same three keys for every hint.
wire::Value table_hint_value(const TableHint& hint) {
  auto v = wire::Value::object();
  v.add("id", wire::Value::string(hint.id));
  auto fields = wire::Value::array();
  for (const auto& f : hint.field_hints) fields.push_back(wire::Value::string(f));
  v.add("fieldHints", std::move(fields));
  auto descriptions = wire::Value::array();
  for (const auto& d : hint.descriptions) descriptions.push_back(wire::Value::string(d));
  v.add("descriptions", std::move(descriptions));
  return v;
}

}  // namespace tessary::ai_context
