// INSERT (with REPLACE), UPDATE, DELETE and MERGE, as statements and as query bodies.
#include <optional>
#include <string>
#include <vector>

#include "sql/parser_internal.hpp"

namespace tessary::sql::detail {

// Asked with the cursor on REPLACE, so offset 1 is the token after it. A "(" there means a call of
// the function REPLACE, not the statement.
bool Parser::replace_is_insert() const {
  return (dialect_ == Dialect::MySql || dialect_ == Dialect::Sqlite) && !op("(", 1);
}

// INSERT, UPDATE, DELETE or MERGE; also the body of a query or a CTE (which ends at an
// unmatched ")").
Statement Parser::dml_statement() {
  // A statement can be nested as a CTE body, so each one counts against the nesting limit.
  DepthGuard depth_guard(*this);
  if (kw("INSERT") || kw("REPLACE")) {
    // The verb is still unread here and in every branch below: insert() records which of the two
    // words it was, the others expect their own keyword.
    if (kw("REPLACE") && !replace_is_insert()) return Statement{other_statement(true)};
    return Statement{insert()};
  }
  if (kw("UPDATE")) return Statement{update()};
  if (kw("DELETE")) return Statement{delete_statement()};
  if (kw("MERGE")) return Statement{merge()};
  return Statement{other_statement(true)};
}

// Collects modifiers in the order written, duplicates included, and stops at the first token that
// is none. INSERT OR REPLACE INTO t gives {"OR REPLACE"} and leaves the cursor on INTO.
std::vector<std::string> Parser::dml_modifiers(Words words) {
  std::vector<std::string> out;
  while (true) {
    // OR is consumed only together with one of its five actions, so the result holds both words as
    // one entry.
    if (kw("OR") && in_words(upper_word(1), {"REPLACE", "IGNORE", "ABORT", "FAIL", "ROLLBACK"})) {
      ++cursor_;
      out.push_back("OR " + upper(take().text));
      continue;
    }
    std::string w = upper_word();
    if (!w.empty() && in_words(w, words)) {
      ++cursor_;
      out.push_back(w);
      continue;
    }
    return out;
  }
}

NodeList<SelectItem> Parser::returning_clause() {
  if (!accept_kw("RETURNING")) return {};
  return select_items();
}

// One assignment holds one value however many columns it sets: (a, b) = (1, 2) gives two columns
// and a single Tuple. The parenthesised flag keeps (a) = 1 apart from a = 1.
Assignment Parser::assignment() {
  Assignment a;
  if (accept_op("(")) {
    a.parenthesised = true;
    do a.columns.push_back(object_name());
    while (accept_op(","));
    expect_op(")");
  } else {
    // The target is read as a name, not with expr(), which would take the "=" as a comparison.
    a.columns.push_back(object_name());
  }
  expect_op("=");
  a.value = expr();
  return a;
}

NodeList<Assignment> Parser::assignments() {
  NodeList<Assignment> out;
  do out.push_back(assignment());
  while (accept_op(","));
  return out;
}

bool Parser::paren_query_ahead() const {
  // Tells INSERT INTO t (SELECT 1) from INSERT INTO t (a, b) without moving the cursor. A second
  // "(" also means a query, since a column list cannot start with one.
  return op("(") && (kw("SELECT", 1) || kw("WITH", 1) || kw("VALUES", 1) || op("(", 1));
}

Insert Parser::insert() {
  Insert s;
  s.verb = upper(take().text);
  s.modifiers = dml_modifiers({"LOW_PRIORITY", "DELAYED", "HIGH_PRIORITY", "IGNORE"});
  // OVERWRITE has to be pushed last: the test for it below looks only at the back of the list.
  if (accept_kw("OVERWRITE")) s.modifiers.push_back("OVERWRITE");
  s.into = accept_kw("INTO");
  bool overwrite = !s.modifiers.empty() && s.modifiers.back() == "OVERWRITE";
  if (!s.into && !overwrite && dialect_ != Dialect::MySql && dialect_ != Dialect::SqlServer) {
    error("Expected INTO");
  }
  if (kw("TABLE") && is_ident_token(peek(1))) {
    ++cursor_;
    s.table_keyword = true;
  }
  s.table = object_name();
  if (accept_kw("AS")) s.alias = ident();
  if (op("(") && !paren_query_ahead()) s.columns = paren_ident_list();
  // The two OVERRIDING forms share their first word, so this chain needs accept_kws() to leave the
  // cursor in place when the whole sequence does not match.
  if (accept_kws({"OVERRIDING", "SYSTEM", "VALUE"})) {
    s.overriding = "OVERRIDING SYSTEM VALUE";
  } else if (accept_kws({"OVERRIDING", "USER", "VALUE"})) {
    s.overriding = "OVERRIDING USER VALUE";
  }
  if (dialect_ == Dialect::DuckDb && (accept_kws({"BY", "NAME"}))) {
    s.column_matching = "BY NAME";
  } else if (dialect_ == Dialect::DuckDb && accept_kws({"BY", "POSITION"})) {
    s.column_matching = "BY POSITION";
  }
  if (accept_kws({"DEFAULT", "VALUES"})) {
    s.default_values = true;
  } else if (kw("SET") && (dialect_ == Dialect::MySql)) {
    ++cursor_;
    s.set = assignments();
  } else if (starts_query()) {
    s.source = Box<Query>(query());
  } else {
    error("Expected VALUES, a query or DEFAULT VALUES");
  }
  if (accept_kws({"ON", "DUPLICATE", "KEY", "UPDATE"})) {
    OnConflict c;
    c.kind = "ON DUPLICATE KEY UPDATE";
    c.assignments = assignments();
    s.on_conflict = std::move(c);
  } else if (accept_kws({"ON", "CONFLICT"})) {
    OnConflict c;
    c.kind = "ON CONFLICT";
    if (accept_op("(")) {
      // Read as ORDER BY items, so a target can be more than a bare column. In ON CONFLICT (a)
      // WHERE b DO UPDATE SET c = 1 WHERE d, target_where is b and where is d.
      c.target = order_by_list();
      expect_op(")");
      if (accept_kw("WHERE")) c.target_where = Box<Expr>(expr());
    } else if (accept_kws({"ON", "CONSTRAINT"})) {
      c.constraint = object_name();
    }
    expect_kw("DO");
    if (accept_kw("NOTHING")) {
      c.do_nothing = true;
    } else {
      expect_kw("UPDATE");
      expect_kw("SET");
      c.assignments = assignments();
      if (accept_kw("WHERE")) c.where = Box<Expr>(expr());
    }
    s.on_conflict = std::move(c);
  }
  s.returning = returning_clause();
  return s;
}

// A clause that is absent leaves its output parameter untouched.
void Parser::order_and_limit(NodeList<OrderByExpr>& order, Box<Expr>& limit) {
  if (accept_kws({"ORDER", "BY"})) order = order_by_list();
  if (accept_kw("LIMIT")) limit = Box<Expr>(expr());
}

std::optional<Top> Parser::dml_top() {
  // In other dialects TOP is not consumed, so it can still be read as a table name.
  if (dialect_ == Dialect::SqlServer && accept_kw("TOP")) return top_clause();
  return std::nullopt;
}

Update Parser::update() {
  expect_kw("UPDATE");
  Update s;
  s.modifiers = dml_modifiers({"LOW_PRIORITY", "IGNORE"});
  s.top = dml_top();
  do s.tables.push_back(table_with_joins());
  while (accept_op(","));
  expect_kw("SET");
  s.assignments = assignments();
  if (accept_kw("FROM")) {
    do s.from.push_back(table_with_joins());
    while (accept_op(","));
  }
  if (accept_kw("WHERE")) s.where = Box<Expr>(expr());
  order_and_limit(s.order_by, s.limit);
  s.returning = returning_clause();
  return s;
}

Delete Parser::delete_statement() {
  expect_kw("DELETE");
  Delete s;
  s.modifiers = dml_modifiers({"LOW_PRIORITY", "QUICK", "IGNORE"});
  s.top = dml_top();
  if (!kw("FROM")) {
    // DELETE t1, t2 FROM ... (MySQL), or DELETE t WHERE ... without FROM.
    if (dialect_ != Dialect::MySql && dialect_ != Dialect::Oracle &&
        dialect_ != Dialect::SqlServer && dialect_ != Dialect::BigQuery &&
        dialect_ != Dialect::Generic) {
      error("Expected FROM");
    }
    // Whether this list names targets or is the table itself is known only after reading it, when
    // FROM follows or not.
    NodeList<TableWithJoins> first;
    do first.push_back(table_with_joins());
    while (accept_op(","));
    if (kw("FROM")) {
      for (auto& t : first) {
        TableFactor plain;
        plain.name = t.relation.name;
        // A target may be a bare name only. Comparing with a factor that has nothing but the name
        // rejects an alias, arguments or anything else in one test.
        if (!t.joins.empty() || !(t.relation == plain)) error("Expected a table name");
        s.targets.push_back(std::move(t.relation.name));
      }
    } else {
      // DELETE t WHERE a = 1: the list is the FROM list, and the flag remembers that the word was
      // not written.
      s.from_keyword = false;
      s.from = std::move(first);
    }
  }
  if (accept_kw("FROM")) {
    do s.from.push_back(table_with_joins());
    while (accept_op(","));
  }
  if (accept_kw("USING")) {
    do s.using_tables.push_back(table_with_joins());
    while (accept_op(","));
  }
  if (accept_kw("WHERE")) s.where = Box<Expr>(expr());
  order_and_limit(s.order_by, s.limit);
  s.returning = returning_clause();
  return s;
}

// Reads target, source and condition, then the WHEN clauses in written order, at least one of
// them. Each clause keeps its match and action as text.
Merge Parser::merge() {
  expect_kw("MERGE");
  Merge s;
  s.into = accept_kw("INTO");
  s.target = table_factor();
  expect_kw("USING");
  s.source = table_factor();
  expect_kw("ON");
  s.on = expr();
  while (accept_kw("WHEN")) {
    MergeClause c;
    if (accept_kw("MATCHED")) {
      c.match = "MATCHED";
    } else {
      expect_kw("NOT");
      expect_kw("MATCHED");
      // Plain NOT MATCHED stays without a suffix, so it remains distinct from the spelled out NOT
      // MATCHED BY TARGET.
      c.match = "NOT MATCHED";
      if (accept_kws({"BY", "SOURCE"})) {
        c.match += " BY SOURCE";
      } else if (accept_kws({"BY", "TARGET"})) {
        c.match += " BY TARGET";
      }
    }
    if (accept_kw("AND")) c.condition = Box<Expr>(expr());
    expect_kw("THEN");
    if (accept_kw("UPDATE")) {
      c.action = "UPDATE";
      expect_kw("SET");
      c.assignments = assignments();
      if (accept_kw("WHERE")) c.update_where = Box<Expr>(expr());
    } else if (accept_kw("DELETE")) {
      c.action = "DELETE";
    } else if (accept_kws({"DO", "NOTHING"})) {
      c.action = "DO NOTHING";
    } else {
      expect_kw("INSERT");
      c.action = "INSERT";
      if (op("(")) c.columns = paren_ident_list();
      if (accept_kw("ROW")) {
        // ROW and DEFAULT VALUES leave values empty; insert_form tells the three forms apart.
        c.insert_form = "ROW";
      } else if (accept_kws({"DEFAULT", "VALUES"})) {
        c.insert_form = "DEFAULT VALUES";
      } else {
        expect_kw("VALUES");
        c.insert_form = "VALUES";
        expect_op("(");
        do c.values.push_back(expr());
        while (accept_op(","));
        expect_op(")");
      }
    }
    s.clauses.push_back(std::move(c));
  }
  if (s.clauses.empty()) error("Expected WHEN");
  s.returning = returning_clause();
  return s;
}

}  // namespace tessary::sql::detail
