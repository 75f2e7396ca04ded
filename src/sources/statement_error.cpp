#include "sources/statement_error.hpp"

#include "wire/writer.hpp"

namespace tessary::sources {

std::string write_statement_error_json(const StatementError& e) {
  std::string out;
  wire::Writer w(out);
  w.begin_object();
  w.key("message");
  w.string(e.message);
  if (e.code) w.key("code"), w.string(*e.code);
  if (e.position) w.key("position"), w.u64(*e.position);
  if (e.detail) w.key("detail"), w.string(*e.detail);
  if (e.hint) w.key("hint"), w.string(*e.hint);
  w.end_object();
  return out;
}

}  // namespace tessary::sources
