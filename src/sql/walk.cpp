/*
 * Implements the traversal as mutually recursive bool methods on a struct whose only state is a
 * reference to the visitor. Statements fan out by node type, queries descend through set
 * expressions to selects and table factors, and expr() can lead back into query() through a
 * subquery. The visitor is called only from statement(), query(), select(), table_factor() and
 * expr(); the other methods just route to such nodes. The short-circuiting && and || chains carry
 * a false result up to walk(), so the order of operands in a condition is also the visiting order.
 */
#include <variant>

#include "sql/walk.hpp"

namespace tessary::sql {
namespace {

struct Walker {
  Visitor& visitor;

  bool statement(Statement& s) {
    if (!visitor.statement(s)) return false;
    // Read after the callback, so a node the callback has just changed is dispatched by its new
    // content. Queries go through query() so that the visitor's query callback runs for them too.
    if (Query* q = s.query()) return query(*q);
    return typed_statement(s);
  }

  bool exprs(NodeList<Expr>& es) {
    for (auto& e : es) {
      if (!expr(e)) return false;
    }
    return true;
  }

  // An absent expression counts as success; returning false here would end the whole walk.
  bool opt(Box<Expr>& e) { return !e || expr(*e); }

  bool order_by(NodeList<OrderByExpr>& items) {
    for (auto& o : items) {
      if (!expr(o.expr)) return false;
    }
    return true;
  }

  bool args(NodeList<FunctionArg>& as) {
    for (auto& a : as) {
      if (!expr(a.value)) return false;
    }
    return true;
  }

  bool window(WindowSpec& w) {
    if (!exprs(w.partition_by) || !order_by(w.order_by)) return false;
    // A frame may have a start bound only, so the end is tested before its offset is read. Bounds
    // without an offset pass through opt().
    if (w.frame) {
      if (!opt(w.frame->start.offset)) return false;
      if (w.frame->end && !opt(w.frame->end->offset)) return false;
    }
    return true;
  }

  // Names have no callback of their own. Only parts holding a dynamic expression produce one, so a
  // name made of plain parts passes without the visitor seeing it.
  bool name(ObjectName& n) {
    for (auto& p : n.parts) {
      if (!opt(p.dynamic)) return false;
    }
    return true;
  }

  bool function(Function& f) {
    if (!name(f.name) || !args(f.parameters) || !args(f.args)) return false;
    for (auto& c : f.clauses) {
      if (!order_by(c.order_by) || !opt(c.value)) return false;
    }
    if (f.subquery && !query(*f.subquery)) return false;
    if (!order_by(f.within_group) || !opt(f.filter)) return false;
    // When the OVER clause is marked as named, its inline spec is not walked; window definitions
    // stored on a select are reached from select().
    if (f.over && !f.over->named && !window(f.over->spec)) return false;
    return true;
  }

  // For an expression with args x and y, the calls are expr(e), expr(x), leave_expr(x), expr(y),
  // leave_expr(y), leave_expr(e). If expr(y) returns false, neither y nor e gets its leave_expr,
  // so a visitor that keeps a stack must expect unclosed entries after a stopped walk.
  bool expr(Expr& e) {
    if (!visitor.expr(e)) return false;
    if (!exprs(e.args)) return false;
    if (e.has_extra() && !name(e.extra().name)) return false;
    if (e.query && !query(*e.query)) return false;
    if (e.func && !function(*e.func)) return false;
    visitor.leave_expr(e);
    return true;
  }

  bool into(Box<SelectInto>& in) {
    if (!in) return true;
    return exprs(in->targets) && expr(in->file);
  }

  bool query(Query& q) {
    if (!visitor.query(q)) return false;
    if (q.with) {
      // CTEs come before the body, so a visitor meets the definitions ahead of the body that may
      // refer to them.
      for (auto& c : q.with->ctes) {
        if (c.expr && !expr(*c.expr)) return false;
        if (c.query && !query(*c.query)) return false;
      }
    }
    if (!set_expr(q.body)) return false;
    if (!order_by(q.order_by) || !opt(q.limit_by_count) || !opt(q.limit_by_offset) ||
        !exprs(q.limit_by) || !opt(q.limit) || !opt(q.offset)) {
      return false;
    }
    if (q.fetch && !opt(q.fetch->quantity)) return false;
    for (auto& l : q.locks) {
      for (auto& n : l.of) {
        if (!name(n)) return false;
      }
      if (!opt(l.wait_time)) return false;
    }
    if (!into(q.into)) return false;
    for (auto& s : q.settings) {
      if (!expr(s.value)) return false;
    }
    for (auto& p : q.pipes) {
      if (!select_items(p.items) || !exprs(p.group_by) || !order_by(p.order_by) ||
          !opt(p.expr) || !opt(p.offset)) {
        return false;
      }
    }
    return true;
  }

  // A set operation has no callback; only its operands do, left before right. With (A UNION B)
  // EXCEPT C held as a left-nested operation, the selects arrive as A, B, C. Nested queries and
  // statements go back through query() and statement(), which offer them to the visitor.
  bool set_expr(SetExpr& s) {
    switch (s.kind) {
      case SetExprKind::Select: return select(*s.select);
      case SetExprKind::Query: return query(*s.query);
      case SetExprKind::SetOperation:
        return set_expr(*s.set_operation.left) && set_expr(*s.set_operation.right);
      case SetExprKind::Values:
        for (auto& row : s.values.rows) {
          if (!exprs(row)) return false;
        }
        return true;
      case SetExprKind::Table: return name(s.table);
      case SetExprKind::Statement: return statement(*s.statement);
    }
    return true;
  }

  bool select_items(NodeList<SelectItem>& items) {
    for (auto& it : items) {
      if (it.kind == SelectItem::Expression && !expr(it.expr)) return false;
      // The wildcard part is fetched only once has_wildcard() confirms it; other items are
      // finished here.
      if (!it.has_wildcard()) continue;
      SelectWildcard& w = it.wildcard();
      if (it.kind == SelectItem::QualifiedWildcard && !name(w.qualifier)) return false;
      for (auto& r : w.options.replace) {
        if (!expr(r.expr)) return false;
      }
    }
    return true;
  }

  bool select(Select& s) {
    if (!visitor.select(s)) return false;
    if (s.top && !expr(s.top->quantity)) return false;
    if (!exprs(s.distinct_on) || !select_items(s.projection) || !into(s.into)) return false;
    for (auto& t : s.from) {
      if (!table_with_joins(t)) return false;
    }
    for (auto& lv : s.lateral_views) {
      if (!expr(lv.expr)) return false;
    }
    if (!opt(s.prewhere) || !opt(s.where) || !opt(s.start_with) || !opt(s.connect_by)) {
      return false;
    }
    if (!exprs(s.group_by.exprs) || !opt(s.having)) return false;
    for (auto& w : s.windows) {
      if (!window(w.spec)) return false;
    }
    return opt(s.qualify);
  }

  bool table_with_joins(TableWithJoins& t) {
    if (!table_factor(t.relation)) return false;
    for (auto& j : t.joins) {
      // A join with array items is walked through those items alone; its relation and constraint
      // are passed over.
      if (!j.array_items.empty()) {
        if (!aliased(j.array_items)) return false;
        continue;
      }
      if (!table_factor(j.relation) || !opt(j.constraint.on)) return false;
    }
    return true;
  }

  bool aliased(NodeList<ExprWithAlias>& items) {
    for (auto& i : items) {
      if (!expr(i.expr)) return false;
    }
    return true;
  }

  // One routine serves every form of table factor: fields a form does not use are null or empty
  // and fall through as success. The callback sees the outer factor first, then the wrapped source
  // is walked in full before the outer factor's own name, arguments and remaining fields.
  bool table_factor(TableFactor& t) {
    if (!visitor.table_factor(t)) return false;
    if (t.source && !table_factor(*t.source)) return false;
    if (!name(t.name) || !args(t.args)) return false;
    if (t.time_travel && (!opt(t.time_travel->expr) || !args(t.time_travel->args))) return false;
    if (!exprs(t.hints)) return false;
    if (t.sample && (!exprs(t.sample->args) || !opt(t.sample->seed) || !opt(t.sample->offset))) {
      return false;
    }
    if (t.subquery && !query(*t.subquery)) return false;
    if (!opt(t.expr) || !exprs(t.unnest_args)) return false;
    if (t.nested && !table_with_joins(*t.nested)) return false;
    if (!aliased(t.pivot_aggregates) || !exprs(t.pivot_for) || !aliased(t.pivot_values)) {
      return false;
    }
    if (t.pivot_subquery && !query(*t.pivot_subquery)) return false;
    if (!aliased(t.unpivot_columns)) return false;
    if (t.match) {
      MatchRecognize& m = *t.match;
      if (!exprs(m.partition_by) || !order_by(m.order_by)) return false;
      for (auto& md : m.measures) {
        if (!expr(md.expr)) return false;
      }
      for (auto& md : m.define) {
        if (!expr(md.expr)) return false;
      }
    }
    return true;
  }

  // ---- statements beside queries: their queries, table factors and expressions in source
  // order ----

  bool typed_statement(Statement& s) {
    // Overload resolution picks the node_children() for the type held in the variant. std::visit
    // instantiates the lambda for each alternative, so a new statement type needs a matching
    // overload before this compiles.
    return std::visit([&](auto& node) { return node_children(node); }, s.node);
  }

  bool node_children(Query& q) { return query(q); }
  // No children are walked for this type or DropOther; the visitor sees them through the statement
  // callback alone.
  bool node_children(OtherStatement&) { return true; }
  bool node_children(DropOther&) { return true; }
  bool node_children(Drop& s) {
    for (auto& n : s.names) {
      if (!name(n)) return false;
    }
    return true;
  }
  bool node_children(Truncate& s) {
    for (auto& n : s.tables) {
      if (!name(n)) return false;
    }
    return true;
  }

  bool assignments(NodeList<Assignment>& as) {
    for (auto& a : as) {
      // Only the assigned value is walked, here and for all callers: INSERT, its conflict clause,
      // UPDATE and MERGE.
      if (!expr(a.value)) return false;
    }
    return true;
  }

  bool tables(NodeList<TableWithJoins>& ts) {
    for (auto& t : ts) {
      if (!table_with_joins(t)) return false;
    }
    return true;
  }

  bool top(std::optional<Top>& t) { return !t || expr(t->quantity); }

  bool node_children(Insert& s) {
    if (!name(s.table)) return false;
    if (s.source && !query(*s.source)) return false;
    if (!assignments(s.set)) return false;
    if (s.on_conflict) {
      OnConflict& c = *s.on_conflict;
      if (!order_by(c.target) || !opt(c.target_where) || !assignments(c.assignments) ||
          !opt(c.where)) {
        return false;
      }
    }
    return select_items(s.returning);
  }

  bool node_children(Update& s) {
    return top(s.top) && tables(s.tables) && assignments(s.assignments) && tables(s.from) &&
           opt(s.where) && order_by(s.order_by) && opt(s.limit) && select_items(s.returning);
  }

  bool node_children(Delete& s) {
    if (!top(s.top)) return false;
    for (auto& n : s.targets) {
      if (!name(n)) return false;
    }
    return tables(s.from) && tables(s.using_tables) && opt(s.where) &&
           order_by(s.order_by) && opt(s.limit) && select_items(s.returning);
  }

  bool node_children(Merge& s) {
    if (!table_factor(s.target) || !table_factor(s.source) || !expr(s.on)) return false;
    for (auto& c : s.clauses) {
      if (!opt(c.condition) || !assignments(c.assignments) || !opt(c.update_where) ||
          !exprs(c.values)) {
        return false;
      }
    }
    return select_items(s.returning);
  }

  // Shared by column options, table constraints and ALTER TABLE operations, so a change here
  // affects all three.
  bool constraint(Constraint& c) { return order_by(c.columns) && opt(c.expr); }

  bool column_def(ColumnDef& c) {
    for (auto& o : c.options) {
      if (!constraint(o)) return false;
    }
    return true;
  }

  bool node_children(CreateTable& s) {
    for (auto& c : s.columns) {
      if (!column_def(c)) return false;
    }
    for (auto& c : s.constraints) {
      if (!constraint(c)) return false;
    }
    // The AS query is optional and comes after the columns and constraints.
    return !s.as_query || query(*s.as_query);
  }

  bool node_children(CreateIndex& s) { return order_by(s.columns) && opt(s.where); }

  bool node_children(AlterTable& s) {
    for (auto& o : s.operations) {
      // An operation may carry a column, a constraint or an expression; each is tested on its own,
      // so whichever are present get walked.
      if (o.column && !column_def(*o.column)) return false;
      if (o.constraint && !constraint(*o.constraint)) return false;
      if (!opt(o.expr)) return false;
    }
    return true;
  }
};

}  // namespace

// The Walker is a temporary that borrows the visitor for this call, so results collected during
// the walk stay in the caller's object. The overload chosen sets the first callback: starting from
// a Query or Expr, no statement callback is made for the root.
bool walk(Statement& statement, Visitor& visitor) { return Walker{visitor}.statement(statement); }
bool walk(Query& query, Visitor& visitor) { return Walker{visitor}.query(query); }
bool walk(Expr& expr, Visitor& visitor) { return Walker{visitor}.expr(expr); }

}  // namespace tessary::sql
