// Windows: who may read a file that holds a secret (a TLS key, a password). Such a file is
// taken only when its access list lets no one read it but SYSTEM, the Administrators and the
// account this program runs as (for the service that is SYSTEM).
#pragma once

#include <string>

namespace tessel {

// The name of the first other account the file's access list lets read it, "everyone (the
// file has no access list)" when it has no list, or "" when none may. When the list cannot be
// read, Error gets the system's code and "" is returned; otherwise Error is 0.
std::string OtherReaderOf(const std::wstring& Path, unsigned long& Error);

} // namespace tessel
