/*
 * Turns off the cryptography library's own clean-up at process exit.
 */
#include "runtime/crypto_library.hpp"

#include <openssl/crypto.h>

namespace tessary::runtime {

void keep_crypto_state_until_exit() { (void)OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr); }

}  // namespace tessary::runtime
