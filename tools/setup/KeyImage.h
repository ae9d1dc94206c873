// A registry subtree held in memory: what setup writes, or what it saved before a
// forced reinstallation.
#pragma once

#include "platform/registry/Registry.h"

#include <list>
#include <string>
#include <string_view>
#include <vector>

namespace setup {

struct ValueImage {
    std::string name;
    platform::DWORD type = platform::reg::REG_NONE;
    std::string data;   // the exact bytes stored
};

struct KeyImage {
    std::string name;                 // one component, or a path for the top key
    std::vector<ValueImage> values;   // in the order they are written
    std::list<KeyImage> subkeys;      // a list, so references to a subkey stay valid

    // Appends a subkey and returns it.
    KeyImage& AddKey(std::string keyName);
    KeyImage& Set(ValueImage value);

    KeyImage* FindKey(std::string_view keyName);                // case-insensitive
    const KeyImage* FindKey(std::string_view keyName) const;
    const ValueImage* FindValue(std::string_view valueName) const;
    std::size_t KeyCount() const;     // this key and all below it
    std::size_t ValueCount() const;   // values of this key and all below it
};

// REG_SZ with its terminating NUL.
ValueImage StringValue(std::string name, std::string_view text);
// REG_SZ stored with the string length alone, without the NUL.
ValueImage StringValueWithoutNul(std::string name, std::string_view text);
// REG_DWORD, little-endian.
ValueImage DwordValue(std::string name, std::uint32_t number);
// REG_MULTI_SZ: each entry with its NUL, then one more NUL.
ValueImage MultiStringValue(std::string name, const std::vector<std::string>& entries);

}  // namespace setup
