// The one list of engines: fills the Connector descriptor table (sources/connector.hpp) with
// every engine's descriptor, the engine tables of the feature modules that register theirs (the
// query-session engines), and installs the query time-limit reader the connectors use. Called
// once at start-up before any connection opens (calling it again changes nothing); test binaries
// that use the manager without the application call it too. No engine registers itself.
#pragma once

namespace tessary::lib {

void register_connectors();

}  // namespace tessary::lib
