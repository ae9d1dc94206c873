// Password hashes of the document trees' users: crypt(3) through libxcrypt.
#pragma once

#include <string>
#include <string_view>

namespace cfgmate {

// crypt(3) of password with setting ("ab" traditional DES, "_CCCCSSSS" extended DES, or a
// stored hash, which brings its own salt) on this thread's state. Empty when the setting
// is rejected by the library.
std::string HashPassword(const char* password, const char* setting);

// New hashes: yescrypt at the cost that keeps one check near a millisecond (the whole
// password counts, 128 bits of salt). Hashes of the DES forms stored before still match.
inline constexpr const char* kNewHashPrefix = "$y$";
inline constexpr unsigned long kNewHashCost = 1;

// The hash of password in the form of new hashes, with a new salt. Empty when no salt
// could be drawn.
std::string HashNewPassword(const char* password);

// Whether password hashes to stored: HashMatches, or a check of the same two that passed
// within the last minute (VerifiedPasswords), which costs no hash.
bool PasswordMatches(const char* password, std::string_view stored);

// Whether password hashes to stored. Costs one hash whatever stored holds; the compare
// takes the same time wherever the texts first differ. An empty stored text or one that
// the library rejects never matches.
bool HashMatches(const char* password, std::string_view stored);

// Spends the time of one new hash and matches nothing: the check for a user that does
// not exist or is not listed, so that the time of a refusal tells nothing about names.
void SpendOneHash(const char* password);

// Equality of two texts in a time that depends on their lengths only.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace cfgmate
