// OpenSSL keeps per-thread state (its error queue) for every thread that ran a TLS handshake,
// released only when that thread ends. The runtime's pool threads outlive the tests:
// - the leak checker at exit reports their state now and then, so OpenSSL's own allocations are
//   left out of the check in the binaries that run sessions on pool threads;
// - a pool thread may still be ending, releasing that state, after main has returned, so OpenSSL
//   must not tear itself down at exit before it.
#include <openssl/crypto.h>

extern "C" const char* __lsan_default_suppressions() { return "leak:libcrypto.so\n"; }

[[maybe_unused]] static const int kOpensslKeptUntilExit = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
