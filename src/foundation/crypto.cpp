/*
 * Builds the platform's crypto table at first use and shares it.
 */
#include "foundation/crypto.h"

namespace host {

const CryptoAccess& sharedCryptoAccess() {
  static const CryptoAccess access = platformCryptoAccess();
  return access;
}

}  // namespace host
