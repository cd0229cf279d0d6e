#include "SecretStore.h"

namespace tessel {

void WipeSecret(std::string& Secret) noexcept {
    // Through a volatile pointer, so the stores are not dropped as dead.
    volatile char* bytes = Secret.data();
    for (std::size_t i = 0; i < Secret.size(); ++i)
        bytes[i] = 0;
    Secret.clear();
}

} // namespace tessel
