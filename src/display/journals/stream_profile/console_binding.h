// The console display path a stream switched off, as the stream records embed it ("console"):
// always written in its canonical form, so a record's byte comparison also demands a canonical
// binding.
#pragma once

#include <string>

#include "display/topology/console_profile/console_identity.h"

namespace host {

struct Json;

// The canonical form's text; no canonical form throws "native_stream_journal_invalid", a UTF-16
// text that does not convert throws "Invalid Unicode text".
std::string consoleBindingJson(const NativeConsoleBinding& binding);
// The binding as read (not canonicalised); throws "native_stream_journal_invalid", or "Invalid
// UTF8 text".
NativeConsoleBinding parseConsoleBinding(const Json& value);
// The same console device: canonical forms equal in everything but the LUIDs and path ids, which
// Windows hands out anew after a restart. Never throws.
bool sameConsoleBindingIdentity(const NativeConsoleBinding& a, const NativeConsoleBinding& b);

}  // namespace host
