// OpenSSL keeps per-thread state (its error queue) for every thread that ran a TLS handshake,
// released only when that thread ends. The runtime's pool threads outlive the tests, and the
// leak checker at exit reports their state now and then, so OpenSSL's own allocations are left
// out of the check in the binaries that run sessions on pool threads.
extern "C" const char* __lsan_default_suppressions() { return "leak:libcrypto.so\n"; }
