// The Control Center's own result codes (bit 29 set) and the gateway's failure value.
#pragma once

#include <cstdint>

namespace cc {

// What every gateway and list operation returns when it fails; the reason is its last result.
inline constexpr int CC_FAILED = 0x9000;

enum CcCode : std::int32_t {
    CC_NO_ERROR = 0x20000000,            // the reset value of every last result
    CC_EXCEPTION = 0x20000001,           // an exception caught around a registry-manager call
    CC_BAD_STATUS_CHANGE = 0x20000002,   // a server request the current status does not allow
    CC_BAD_MESSAGE = 0x20000003,         // a message id the Control Center does not know
    CC_SERVER_STATE = 0x20000004,        // a server status value none of the known ones
    CC_NO_MESSAGE = 0x20000005,          // the queue was empty
    CC_START_COMPONENTS = 0x20000006,    // start-up could not build its parts
    CC_BAD_TREE_MESSAGE = 0x20000007,    // a message for a tree the list does not hold
    CC_TREE_STATE = 0x20000008,          // a tree status value none of the known ones
    CC_ALREADY_IN_STATE = 0x20000009,    // a tree request for the status the tree has
    CC_CANNOT_SET_STATE = 0x2000000A,    // a tree request its status does not allow
    CC_DESCRIPTIONS = 0x2000000B,        // a tree's texts could not be built
    CC_BAD_TREE_ID = 0x2000000C,         // a tree number not in the list
    CC_NOT_STARTED = 0x2000000D,         // a tree request while the server is not running
    CC_BAD_INDEX = 0x2000000E,           // a list position that does not exist
    CC_NO_RESOURCES = 0x2000000F,        // memory exhausted
    CC_INTERNAL = 0x20000010,            // an internal error
    CC_MIME_DUPLICATE = 0x20000011,      // a MIME line with the same extension and type exists
    CC_LOAD_PROPS = 0x20000012,          // the server properties could not be loaded
    CC_SAVE_LOGGING = 0x20000013,        // the logging settings could not be saved
    CC_NO_ERROR_INFO = 0x20000014,       // no text for an error
};

inline constexpr std::int32_t RegistryManagerBit = 0x10000000;
inline constexpr std::int32_t ControlCenterBit = 0x20000000;

}  // namespace cc
