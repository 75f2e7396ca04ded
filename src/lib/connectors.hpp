// The one list of engines: one line per engine, its folder below sources/ and its
// register_engine(), which declares that engine's Connector descriptors (sources/connector.hpp)
// with their traits and capability slots through the registrar, which checks each whole
// (sources/engine_registrar.hpp); the module check holds the lines to the engine folders.
// register_connectors() also installs the readers through which the lower ranks see the table.
// Called once at start-up before any connection opens (calling it again changes nothing); test
// binaries that use the manager without the application call it too. No engine registers itself.
#pragma once

#include "runtime/result.hpp"

namespace tessary::sources {
class EngineRegistrar;
}

namespace tessary::lib {

// Every engine's register_engine(), in the list's order.
void declare_engines(sources::EngineRegistrar& registrar);

// The readers, then every engine; a refused descriptor, or a kind that no engine declares, fails
// start-up with the sentences that name each such kind (and the refused member); the valid
// descriptors are registered all the same.
Result<void> register_connectors();

}  // namespace tessary::lib
