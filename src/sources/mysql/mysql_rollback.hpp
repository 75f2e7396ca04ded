// What a MySQL or MariaDB rollback can undo. Only InnoDB rolls a change back: a statement run
// with rollback that writes a table of another storage engine (Aria, MyISAM, MEMORY, ...) would
// keep its change while the run answered that it was rolled back. So such a run is refused before
// it starts, from the tables the statement names as its targets, and a ROLLBACK the server
// answers with warning 1196 (a change it could not roll back, as through a trigger) is reported
// as a change that stays.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sources/connector.hpp"

namespace tessary::engines::mysql {

// A table a statement writes: its schema when the statement names one, and its name.
struct MysqlWrittenTable {
  std::optional<std::string> schema;
  std::string table;
  friend bool operator==(const MysqlWrittenTable&, const MysqlWrittenTable&) = default;
};

// The tables an INSERT, REPLACE, UPDATE or DELETE writes, each once, in the order the statement
// names them: the target of an INSERT; of an UPDATE the tables its assignments name, or every
// table it joins when an assignment leaves its table unnamed; of a DELETE the tables it deletes
// from. A query, a text that is not one such statement, or one that does not parse writes none.
std::vector<MysqlWrittenTable> mysql_written_tables(std::string_view sql);

// The rollback check of the descriptor: every table the statement writes must pass the InnoDB
// test (information_schema's ENGINE, "innodb" ignoring case; no row or no engine, as for a
// view, is not InnoDB), read on a connection of its own within the run's cancellation and time
// limit. A table without a schema is looked for in the connection's database.
sources::RunOutcome check_mysql_rollback(const sources::StatementRun& run);

// The refusal for `table` (as the statement names it, or with the connection's database), whose
// storage engine is `engine` (nothing: a view, or a table that was not found).
std::string mysql_rollback_refusal(const MysqlWrittenTable& table, const std::optional<std::string>& engine);

// A rollback the server answered with warning 1196: part of the change stays.
inline constexpr std::string_view kMysqlRollbackKeptChanges =
    "The rollback could not undo every change: the statement changed a table that does not support "
    "transactions, and that change stays in the table.";

}  // namespace tessary::engines::mysql
