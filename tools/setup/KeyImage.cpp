// A registry subtree held in memory: what setup writes, or what it saved before a
// forced reinstallation.
#include "tools/setup/KeyImage.h"

#include <strings.h>

namespace setup {
namespace {

// Implements the in-memory key tree and the helpers that encode typed values into the bytes to be
// stored. AddKey and Set append in call order without looking for duplicates, while lookups ignore
// ASCII case and return the first match or null. A caller that wants one key per name therefore
// searches before it adds.
bool SameName(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

KeyImage& KeyImage::AddKey(std::string keyName) {
    subkeys.push_back(KeyImage{std::move(keyName), {}, {}});
    return subkeys.back();
}

KeyImage& KeyImage::Set(ValueImage value) {
    values.push_back(std::move(value));
    return *this;
}

KeyImage* KeyImage::FindKey(std::string_view keyName) {
    for (KeyImage& key : subkeys)
        if (SameName(key.name, keyName)) return &key;
    return nullptr;
}

const KeyImage* KeyImage::FindKey(std::string_view keyName) const {
    // The other overload only reads, so casting const away changes nothing, and the return type
    // puts const back on the result.
    return const_cast<KeyImage*>(this)->FindKey(keyName);
}

const ValueImage* KeyImage::FindValue(std::string_view valueName) const {
    for (const ValueImage& value : values)
        if (SameName(value.name, valueName)) return &value;
    return nullptr;
}

std::size_t KeyImage::KeyCount() const {
    // Starts at 1 for the key itself: a key with two subkeys that have none of their own counts 3.
    std::size_t count = 1;
    for (const KeyImage& key : subkeys) count += key.KeyCount();
    return count;
}

std::size_t KeyImage::ValueCount() const {
    std::size_t count = values.size();
    for (const KeyImage& key : subkeys) count += key.ValueCount();
    return count;
}

ValueImage StringValue(std::string name, std::string_view text) {
    std::string data(text);
    data.push_back('\0');
    return {std::move(name), platform::reg::REG_SZ, std::move(data)};
}

ValueImage StringValueWithoutNul(std::string name, std::string_view text) {
    return {std::move(name), platform::reg::REG_SZ, std::string(text)};
}

ValueImage DwordValue(std::string name, std::uint32_t number) {
    std::string data(4, '\0');
    // The lowest byte goes first whatever the byte order of the machine: 8080 is 0x1F90 and is
    // stored as 90 1F 00 00.
    for (int i = 0; i < 4; ++i) data[i] = static_cast<char>((number >> (8 * i)) & 0xff);
    return {std::move(name), platform::reg::REG_DWORD, std::move(data)};
}

ValueImage MultiStringValue(std::string name, const std::vector<std::string>& entries) {
    std::string data;
    for (const std::string& entry : entries) {
        data += entry;
        data.push_back('\0');
    }
    // The extra NUL ends the list, so an empty list is stored as one NUL. An empty entry would
    // look like that end to a reader.
    data.push_back('\0');
    return {std::move(name), platform::reg::REG_MULTI_SZ, std::move(data)};
}

}  // namespace setup
