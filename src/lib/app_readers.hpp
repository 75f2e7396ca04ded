// The readers of the record, list and enumeration arguments of the command table.
#pragma once

namespace tessary::lib {

class CommandDispatcher;

void add_record_readers(CommandDispatcher& dispatcher);

}  // namespace tessary::lib
