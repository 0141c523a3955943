/*
 * Makes one crypto table at the first call and shares it.
 */
#include "foundation/crypto/crypto.h"

namespace host {

const CryptoAccess& sharedCryptoAccess() {
  static const CryptoAccess access = platformCryptoAccess();
  return access;
}

}  // namespace host
