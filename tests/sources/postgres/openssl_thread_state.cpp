// OpenSSL keeps per-thread state (its error queue) for every thread that ran a TLS handshake,
// released only when that thread ends. The runtime's pool threads outlive the tests, and the
// leak checker at exit reports their state now and then, so OpenSSL's own allocations are left
// out of the check in the binaries that run sessions on pool threads.
extern "C" const char* __lsan_default_suppressions() { return "leak:libcrypto.so\n"; }

#include <openssl/crypto.h>

// Pool threads that made TLS requests may end after main returns, releasing OpenSSL's per-thread
// state as they end; OpenSSL must not have torn itself down before them.
[[maybe_unused]] static const int kOpensslKeptUntilExit = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
