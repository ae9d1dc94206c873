// A program linked to libcfgmate.so and to the platform, as the server is, holds the
// platform's process-wide state once: an object the library opened and the program
// opens again shares the one mapping, as handles of one object in a process must.
#include "cfgmate/tests/CfgmateTestSupport.h"

#include "cfgmate/QueueLayout.h"
#include "platform/Home.h"
#include "platform/ipc/NamedObjects.h"
#include "platform/ipc/ObjectNames.h"

#include <fstream>
#include <string>

namespace cfgmate::testing {
namespace {

// How many mappings of the shared memory object this process has.
int MappingsOf(const std::string& shmName) {
    std::ifstream maps("/proc/self/maps");
    const std::string file = "/dev/shm" + shmName;
    int count = 0;
    for (std::string line; std::getline(maps, line);) {
        if (line.size() >= file.size() && line.compare(line.size() - file.size(), file.size(), file) == 0) ++count;
    }
    return count;
}

class PlatformOnceTest : public ConfigHome {};

TEST_F(PlatformOnceTest, QueueOpenedByTheLibraryAndTheProgramIsMappedOnce) {
    ASSERT_EQ(Attach(RM_ROLE_SERVER), RM_OK);
    platform::ipc::ObjectNames names;
    ASSERT_EQ(platform::ipc::MakeObjectNames(platform::ipc::ObjectKind::Memory, queue::SharedMemoryName,
                                             platform::HomeDir(), platform::InstanceId(), names),
              platform::ERROR_SUCCESS);
    ASSERT_EQ(MappingsOf(names.shmName), 1) << "the library's own mapping of " << names.shmName;

    platform::ipc::SharedMemory again;
    ASSERT_EQ(platform::ipc::SharedMemory::Open(queue::SharedMemoryName, 0, again), platform::ERROR_SUCCESS);
    EXPECT_EQ(MappingsOf(names.shmName), 1)
        << "a second mapping: the program and libcfgmate.so keep separate tables of named objects";
}

}  // namespace
}  // namespace cfgmate::testing
