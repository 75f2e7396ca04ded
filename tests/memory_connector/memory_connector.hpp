// A test connector that keeps one small table in memory ("people": id, name; two rows). It has
// no settings to check and no server: every read answers the table's rows, a description answers
// its column listing, and any other mode is refused. It browses the table, describes it and
// previews schema changes of it (memory_tables.hpp). Its edit engine gives the table's edit
// context (id is the key), so previews are built by the shared statement builder, and refuses
// to apply; its session engine answers every read of a session with the table's rows and refuses
// every other statement; a full export writes the table. A test binary registers it under one
// existing Source value in place of that kind's descriptor. Its statements follow the general SQL
// rules of the gate.
#pragma once

#include "sources/connector.hpp"

namespace tessary::testing {

sources::Connector memory_connector();

}  // namespace tessary::testing
