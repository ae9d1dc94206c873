// Lookups and listings of the MIME table while the table is rewritten and reloaded:
// every answer comes from the old table or the new one, never from a mixture.
#include "RulesTestSupport.h"

#include <atomic>
#include <thread>

namespace cfgmate::testing {
namespace {

constexpr int kLines = 40;

// Table "a" or "b": .k0 ... .k39 with types a/0 ... or b/0 ...
std::vector<MimeTypeEntry> Table(char which) {
    std::vector<MimeTypeEntry> entries(kLines);
    for (int i = 0; i < kLines; ++i) {
        Fill(entries[i].extension, ".k" + std::to_string(i));
        Fill(entries[i].mimeType, std::string(1, which) + "/" + std::to_string(i));
        Fill(entries[i].encoding, "");
    }
    return entries;
}

class MimeReload : public RulesHome {};

TEST_F(MimeReload, ReadersSeeOneTableWhole) {
    auto a = Table('a');
    uint32_t count = 0;
    ASSERT_EQ(RMSetExtMIMETypeList(kLines, a.data(), &count), RM_OK);
    Settle();

    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::atomic<long> lookups{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&, t] {
            std::vector<MimeTypeEntry> listed(kLines + 1);
            for (int i = 0; !stop; ++i) {
                int k = (t * 7 + i) % kLines;
                char type[256], encoding[256];
                RMGetExtMIMEType((".k" + std::to_string(k)).c_str(), type, encoding);
                std::string suffix = "/" + std::to_string(k);
                if ((type[0] != 'a' && type[0] != 'b') || suffix != type + 1) ++bad;
                if (i % 16 == 0) {
                    uint32_t got = 0;
                    RMGetExtMIMETypeList(kLines + 1, listed.data(), &got);
                    if (got != kLines) ++bad;
                    for (uint32_t j = 0; j < got; ++j)
                        if (listed[j].mimeType[0] != listed[0].mimeType[0]) ++bad;
                }
                ++lookups;
            }
        });
    }
    auto b = Table('b');
    for (int round = 0; round < 12; ++round) {
        auto& next = round % 2 == 0 ? b : a;
        ASSERT_EQ(RMSetExtMIMETypeList(kLines, next.data(), &count), RM_OK);
        Settle();
    }
    stop = true;
    for (auto& reader : readers) reader.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_GT(lookups.load(), 0);
    char type[256], encoding[256];
    ASSERT_EQ(RMGetExtMIMEType(".k3", type, encoding), RM_OK);
    EXPECT_STREQ(type, "a/3");   // the last table written
}

}  // namespace
}  // namespace cfgmate::testing
