/*
 * Wraps a plain function pointer as a session engine, so that an engine whose only special part is
 * how it opens a connection needs no class of its own.
 */
#include "sources/session_support.hpp"

namespace tessary::sources {

namespace {

class OpenerSessionEngine final : public SessionEngine {
 public:
  explicit OpenerSessionEngine(SessionOpener open) : open_(open) {}
  Result<std::unique_ptr<NativeSession>> open(const wire::ConnectionInput& input) const override {
    return open_(input);
  }

 private:
  SessionOpener open_;
};

}  // namespace

std::shared_ptr<const SessionEngine> session_engine_over(SessionOpener open) {
  return std::make_shared<const OpenerSessionEngine>(open);
}

}  // namespace tessary::sources
