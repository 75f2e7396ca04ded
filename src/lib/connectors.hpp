// The one list of engines: fills the Connector descriptor table (sources/connector.hpp) with
// every engine's descriptor and installs the query time-limit reader the connectors use. Called
// once at start-up before any connection opens (calling it again changes nothing); test binaries
// that use the manager without the application call it too. No engine registers itself.
#pragma once

namespace tessary::lib {

void register_connectors();

}  // namespace tessary::lib
