// Finding and opening the default store.
#include "mailstore/StoreDiscovery.h"

#include <cstdlib>

namespace mailstore {

Environment SystemEnvironment() {
    return Environment{[](const char* name) -> std::optional<std::string> {
        const char* value = std::getenv(name);
        if (value == nullptr) {
            return std::nullopt;
        }
        return std::string(value);
    }};
}

std::optional<FoundStore> FindDefaultStore(const Environment&) {
    return std::nullopt;
}

std::optional<FoundStore> FindThunderbirdStore(const std::filesystem::path&) {
    return std::nullopt;
}

std::unique_ptr<Store> OpenFoundStore(const FoundStore&) {
    return nullptr;
}

std::unique_ptr<Store> OpenStoreAt(const StoreLocation&) {
    return nullptr;
}

std::unique_ptr<Store> OpenDefaultStore(const Environment& environment) {
    const std::optional<FoundStore> found = FindDefaultStore(environment);
    if (!found) {
        return nullptr;
    }
    return OpenFoundStore(*found);
}

} // namespace mailstore
