// Password hashes of the document trees' users: crypt(3) through libxcrypt.
#include "cfgmate/Password.h"

#include "cfgmate/VerifiedPasswords.h"

#include <crypt.h>

#include <memory>

namespace cfgmate {

namespace {

// Everything the hash function keeps between calls, one per thread for the thread's
// life, so that many workers hash at once without a lock.
struct CryptThreadState {
    crypt_data data{};
};

crypt_data& ThreadCryptData() {
    thread_local std::unique_ptr<CryptThreadState> state;
    if (!state) state = std::make_unique<CryptThreadState>();
    return state->data;
}

// A setting of the form and cost of new hashes; used where no real hash is at hand but
// the time of one must be spent.
constexpr const char* kStandInSetting = "$y$j75$Pq6uHn3eVZ0sT8bW1xYcD.";

}  // namespace

std::string HashPassword(const char* password, const char* setting) {
    const char* hashed = ::crypt_r(password ? password : "", setting ? setting : "",
                                   &ThreadCryptData());
    // The library marks a rejected setting with a text that begins with "*".
    if (!hashed || hashed[0] == '*' || hashed[0] == '\0') return {};
    return hashed;
}

std::string HashNewPassword(const char* password) {
    // The library draws the salt from the kernel's random source itself.
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    if (::crypt_gensalt_rn(kNewHashPrefix, kNewHashCost, nullptr, 0, setting, sizeof setting) == nullptr) return {};
    return HashPassword(password, setting);
}

bool PasswordMatches(const char* password, std::string_view stored) {
    const std::string_view typed(password ? password : "");
    VerifiedPasswords& verified = VerifiedPasswords::Process();
    if (!stored.empty() && verified.Contains(stored, typed)) return true;
    if (!HashMatches(password, stored)) return false;
    verified.Remember(stored, typed);
    return true;
}

bool HashMatches(const char* password, std::string_view stored) {
    std::string setting(stored);
    if (setting.empty()) {
        SpendOneHash(password);
        return false;
    }
    std::string computed = HashPassword(password, setting.c_str());
    if (computed.empty()) {
        SpendOneHash(password);
        return false;
    }
    return ConstantTimeEqual(computed, stored);
}

void SpendOneHash(const char* password) {
    std::string computed = HashPassword(password, kStandInSetting);
    // Keep the work from being seen as dead.
    volatile char sink = computed.empty() ? 0 : computed[0];
    (void)sink;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
    std::size_t longer = a.size() > b.size() ? a.size() : b.size();
    unsigned difference = a.size() == b.size() ? 0u : 1u;
    for (std::size_t i = 0; i < longer; ++i) {
        unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
        unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
        difference |= static_cast<unsigned>(x ^ y);
    }
    return difference == 0;
}

}  // namespace cfgmate
