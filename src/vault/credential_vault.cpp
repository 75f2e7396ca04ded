/*
 * Gives the abstract vault its out-of-line destructor; everything else is pure virtual.
 */
#include "vault/credential_vault.hpp"

namespace tessary::vault {

CredentialVault::~CredentialVault() = default;

}  // namespace tessary::vault
