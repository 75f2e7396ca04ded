// How the process sets up the cryptography library its drivers share.
#pragma once

namespace tessary::runtime {

// Sets the library up so that it never frees its shared state when the process exits. Detached
// workers (pool threads, a cancel still in flight) may end after main has returned, and every
// thread's end runs the library's per-thread clean-up, which read freed state and crashed the
// ending process once the exit's clean-up had run. Call first thing in main, before any driver
// uses the library: its first set-up decides.
void keep_crypto_state_until_exit();

}  // namespace tessary::runtime
