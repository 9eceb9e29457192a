#pragma once
#include <string>

namespace zelmo {

// 8 lower-case hexadecimal digits from 4 bytes of the system's
// cryptographic random source, two digits per byte in byte order.
std::string generateID();

}  // namespace zelmo
