// The one list of engines: one register_engine() line per engine folder (sources/<engine>), which
// fills that engine's Connector descriptor (sources/connector.hpp) with its traits and capability
// slots; it also installs the query time-limit reader the connectors use. Called
// once at start-up before any connection opens (calling it again changes nothing); test binaries
// that use the manager without the application call it too. No engine registers itself.
#pragma once

namespace tessary::lib {

void register_connectors();

}  // namespace tessary::lib
