// Test support of the permission, alias, user, listing and MIME rules: an attached
// process over a fresh home with one tree, and a wait for this process's own changes.
#pragma once

// The cache header first: the shared support names DWORD and BYTE through it.
#include "cfgmate/ConfigAccess.h"
#include "cfgmate/ConfigCache.h"
#include "cfgmate/MessageQueue.h"

#include "CfgmateTestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace cfgmate::testing {

// Writes a fixed-size record field.
template <std::size_t N>
void Fill(char (&field)[N], const std::string& text) {
    std::memset(field, 0, N);
    std::memcpy(field, text.data(), std::min(text.size(), N - 1));
}

// A home with tree 1 (its "/" key and listing settings) and a MIME file, attached as the
// Control Center. Writes reach this process's cache through its own queue; Settle()
// waits until everything written so far has been applied.
class RulesHome : public ConfigHome {
protected:
    void SetUp() override {
        ConfigHome::SetUp();
        if (HasFatalFailure()) return;
        WriteTree(1, "Main");
        {
            reg::UniqueKey listing = CreateKey("Parameters\\DocumentTrees\\1\\<DirListProps>");
            SetString(listing.get(), "DirectoryIndex", "index.html");
            SetDword(listing.get(), "AllowDirLists", 1);
            SetString(listing.get(), "IndexHeader", "HEADER");
            SetString(listing.get(), "IndexFooter", "FOOTER");
            SetDword(listing.get(), "IncludeIcons", 1);
            SetDword(listing.get(), "IconsSelectable", 0);
            SetString(listing.get(), "IconsDirectory", home + "/icons");
            SetDword(listing.get(), "ShowDescs", 1);
            SetDword(listing.get(), "TitlesFromHTML", 0);
        }
        std::filesystem::create_directories(home + "/conf");
        WriteMimeFile(InitialMimeFile());
        PrepareRegistry();
        if (HasFatalFailure()) return;
        CallbackRecorder::Instance().Reset(true);
        ASSERT_EQ(Attach(), RM_OK);
    }

    // What the MIME file holds when the process attaches.
    virtual std::string InitialMimeFile() const { return ".htm\ttext/html\t\n"; }
    // Further registry contents written before the process attaches.
    virtual void PrepareRegistry() {}

    std::string MimePath() const { return home + "/conf/mime.types"; }
    void WriteMimeFile(const std::string& content) {
        std::ofstream out(MimePath(), std::ios::binary | std::ios::trunc);
        out << content;
    }
    std::string ReadFile(const std::string& path) const {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    // Waits until this process has applied every change message sent before the call:
    // messages are applied in order, so a marker written last shows all of them done.
    void Settle() {
        static std::int32_t serial = 0;
        const std::int32_t mark = ++serial;
        {
            UniqueKey key;
            ASSERT_EQ(OpenConfigKey("Parameters\\Server", key), RM_OK);
            ASSERT_EQ(SetConfigDword(key.get(), "SettleMark", mark), RM_OK);
        }
        ASSERT_EQ(BroadcastChange(RM_VALUE_SET, "Parameters\\Server\\SettleMark"), RM_OK);
        ASSERT_TRUE(WaitUntil([&] {
            CacheReader reader;
            std::int32_t seen = 0;
            return CacheDword(FindCacheValue(reader.Root().FindChild("Server"), "SettleMark"), seen) &&
                   seen == mark;
        }));
    }

    // The entries of a REG_MULTI_SZ value as the registry holds it; empty when absent.
    std::vector<std::string> RegistryList(const std::string& keyPath, const char* name) {
        std::vector<std::string> entries;
        reg::UniqueKey key = OpenKey(keyPath);
        DWORD size = 0;
        if (!key || reg::RegQueryValueEx(key.get(), name, nullptr, nullptr, &size) != 0)
            return entries;
        std::vector<char> data(size);
        if (reg::RegQueryValueEx(key.get(), name, nullptr, reinterpret_cast<BYTE*>(data.data()),
                                 &size) != 0)
            return entries;
        for (std::size_t pos = 0; pos < data.size() && data[pos] != '\0';) {
            std::string entry(data.data() + pos);
            pos += entry.size() + 1;
            entries.push_back(entry);
        }
        return entries;
    }
    // The raw bytes of a value; empty when absent.
    std::string RegistryBytes(const std::string& keyPath, const char* name) {
        reg::UniqueKey key = OpenKey(keyPath);
        DWORD size = 0;
        if (!key || reg::RegQueryValueEx(key.get(), name, nullptr, nullptr, &size) != 0) return {};
        std::string data(size, '\0');
        reg::RegQueryValueEx(key.get(), name, nullptr, reinterpret_cast<BYTE*>(data.data()), &size);
        return data;
    }
    bool ValueExists(const std::string& keyPath, const char* name) {
        reg::UniqueKey key = OpenKey(keyPath);
        DWORD size = 0;
        return key && reg::RegQueryValueEx(key.get(), name, nullptr, nullptr, &size) == 0;
    }

    static constexpr const char* kTree1 = "Parameters\\DocumentTrees\\1";
};

}  // namespace cfgmate::testing
