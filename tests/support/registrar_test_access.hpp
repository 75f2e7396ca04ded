// The tests' access to the descriptor table: a descriptor planted whole in a registrar, as a test
// builds one to see the registrar's check of it, or registered over a kind without that check (a
// test engine, or a descriptor a test changes). Engines declare theirs through
// EngineRegistrar::kind().
#pragma once

#include <utility>

#include "sources/engine_registrar.hpp"

namespace tessary::sources {

struct RegistrarTestAccess {
  static void declare(EngineRegistrar& registrar, wire::Source kind, Connector descriptor) {
    registrar.declare(kind, std::move(descriptor));
  }
  static void register_connector(wire::Source kind, Connector descriptor) {
    ConnectorTable::register_connector(kind, std::move(descriptor));
  }
};

}  // namespace tessary::sources
