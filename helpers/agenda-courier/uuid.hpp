// Random identifiers in the canonical UUID text form. Thread-safe.
#pragma once

#include <string>

namespace norvex::agenda {

// A random (version 4) UUID as 36 upper-case characters, for example "0F3C2A1E-9B7D-4C4A-8E21-5D0B6A3F9C12".
std::string random_uuid();

}  // namespace norvex::agenda
