// VRegistryGateway: the registry-manager calls and their translations.
#include "controlcenter/common/RegistryGateway.h"

#include <cstring>
#include <exception>
#include <new>

namespace cc {

// Wraps the registry manager's C-style calls so that callers see 0 or CC_FAILED and find the
// reason in one shared field, m_lastResult. Each gateway method hands its call to Guarded, which
// resets that field, runs the call and records a non-RM_OK code or an exception. GetServerStatus,
// GetTreeStatus and GetMessage then pass the raw answer through the free translation functions and
// may replace the recorded reason with one of the Control Center's own. Since the next guarded
// call resets the field, lastResult() has to be read before another gateway method is called.
ServerStatus ServerStatusFrom(std::int32_t rmStatus) {
    switch (rmStatus) {
    case RM_STATUS_RUNNING:
    case 0x400000: return CC_SRV_STARTED;
    case RM_STATUS_STOPPED: return CC_SRV_STOPPED;
    case RM_STATUS_PAUSED: return CC_SRV_PAUSED;
    // A server that reports RM_STATUS_UNKNOWN still gives a valid answer, CC_SRV_UNKNOWN, and
    // GetServerStatus succeeds with it. That differs from the default case, whose CC_SRV_NONE
    // makes GetServerStatus fail with CC_SERVER_STATE.
    case RM_STATUS_UNKNOWN: return CC_SRV_UNKNOWN;
    default: return CC_SRV_NONE;
    }
}

// Has no failure value: RM_STATUS_UNKNOWN and any value not listed both end as TS_UNKNOWN, so a
// caller cannot tell the two apart. The in-between codes TS_ACTIVATING, TS_DEACTIVATING,
// TS_PAUSING and TS_CONTINUING are never results of this translation.
TreeStatus TreeStatusFrom(std::int32_t rmStatus) {
    switch (rmStatus) {
    case RM_STATUS_RUNNING:
    case 0x400000: return TS_ACTIVE;
    case RM_STATUS_STOPPED: return TS_INACTIVE;
    case RM_STATUS_PAUSED: return TS_PAUSED;
    default: return TS_UNKNOWN;
    }
}

// Turns the message id into a kind and, where one tree is concerned, carries its number over from
// payload.integer. When the id is not known, out is left as the caller passed it, so it may be
// used only after a true result.
bool TranslateMessage(const ControlMessage& message, Notification& out) {
    switch (message.id) {
    case RM_DT_NEWTREE_CHG:
    // A new tree and a deleted tree give the same notification, and the tree field is set to 0
    // rather than to a number. The receiver learns that the list changed, not which entry did.
    case RM_DT_DELTREE_CHG: out = {Notification::TreeListChanged, 0}; return true;
    case RM_STATUS_CHG:
        // Tree number 0 stands for the server itself, as it does in GetServerStatus. A payload of
        // 0 therefore becomes {ServerStatusChanged, 0}, while a payload of 3 becomes {TreeChanged,
        // 3}.
        out = message.payload.integer == 0 ? Notification{Notification::ServerStatusChanged, 0}
                                           : Notification{Notification::TreeChanged, message.payload.integer};
        return true;
    // Changed properties and a changed status of a tree both arrive as TreeChanged, so the
    // receiver cannot tell from the kind which of the two it was. Unlike RM_STATUS_CHG, a payload
    // of 0 is not treated specially here.
    case RM_DT_PROPS_CHG: out = {Notification::TreeChanged, message.payload.integer}; return true;
    case RM_SRV_BUSY: out = {Notification::ServerBusy, 0}; return true;
    case RM_SRV_IDLE: out = {Notification::ServerIdle, 0}; return true;
    default: return false;
    }
}

// The registry manager lets no exception out; what can still be thrown here is this
// side's own (memory for the outputs), which becomes CC_EXCEPTION or CC_NO_RESOURCES.
template <typename Call>
int VRegistryGateway::Guarded(Call call) {
    // Resetting first keeps the reason of an earlier failure from being taken for the result of
    // this call. After a success lastResult() is therefore CC_NO_ERROR, not RM_OK.
    m_lastResult = CC_NO_ERROR;
    try {
        const std::int32_t rc = call();
        if (rc != RM_OK) {
            // The registry manager's code is kept unchanged for the report, while the caller gets
            // the uniform CC_FAILED. Methods that want a different reason overwrite m_lastResult
            // after Guarded has returned.
            m_lastResult = rc;
            return CC_FAILED;
        }
        // Success is 0 and nothing else, which is why the callers in this class compare the result
        // with 0 rather than with a particular failure value.
        return 0;
    } catch (const std::bad_alloc&) {
        // This handler has to stand before the catch-all, which would otherwise take a failed
        // allocation as well and report it as CC_EXCEPTION. It is reached, for example, when a
        // resize in GetTreeNumbers or GetMimeList runs out of memory.
        m_lastResult = CC_NO_RESOURCES;
    } catch (...) {
        m_lastResult = CC_EXCEPTION;
    }
    // Reached only from the two handlers, since both paths inside the try block return by
    // themselves.
    return CC_FAILED;
}

int VRegistryGateway::InitConfig(bool applet, RMCallback callback) {
    return Guarded([&] { return RMInitConfig(RM_ROLE_CONTROL_CENTER, applet ? 1 : 0, 0, callback); });
}

int VRegistryGateway::TermConfig() {
    return Guarded([] { return RMTermConfig(); });
}

int VRegistryGateway::InitTreeStatus() {
    return Guarded([] { return RMInitTreeStatus(); });
}

int VRegistryGateway::GetServerProps(ServerProps& props) {
    return Guarded([&] {
        // props is a reference, so sizeof gives the size of the whole structure. Clearing it first
        // means that a field the call does not fill reads as zero instead of keeping what the
        // caller had there. It also means that the caller's earlier values are gone even when the
        // call fails.
        std::memset(&props, 0, sizeof props);
        return RMGetServerProps(&props);
    });
}

int VRegistryGateway::SetServerProps(const ServerProps& props) {
    return Guarded([&] { return RMSetServerProps(&props); });
}

// Can fail in two ways that leave different traces. If the registry manager's call fails, status
// is not touched and lastResult() holds that call's code. If the call works but its value is not
// recognised, status has already been set to CC_SRV_NONE.
int VRegistryGateway::GetServerStatus(ServerStatus& status) {
    std::int32_t value = 0;
    // Tree number 0 asks for the server. GetTreeStatus uses the same registry-manager function
    // with the number of a tree.
    if (Guarded([&] { return RMGetServerStatus(0, &value); }) != 0) return CC_FAILED;
    status = ServerStatusFrom(value);
    if (status == CC_SRV_NONE) {
        // Guarded has just left CC_NO_ERROR here because the call itself went well, so the reason
        // must be set by hand before CC_FAILED is returned.
        m_lastResult = CC_SERVER_STATE;
        return CC_FAILED;
    }
    return 0;
}

int VRegistryGateway::GetTreeStatus(std::int32_t tree, TreeStatus& status) {
    std::int32_t value = 0;
    if (Guarded([&] { return RMGetServerStatus(tree, &value); }) != 0) return CC_FAILED;
    // An unrecognised value is not an error for a tree, in contrast to the server: the method
    // returns 0 and the status is TS_UNKNOWN.
    status = TreeStatusFrom(value);
    return 0;
}

// Asks for the count first, sizes the vector to it, lets the registry manager fill the vector and
// then cuts it to the number of entries reported. The contents mean something only when the method
// returns 0.
int VRegistryGateway::GetTreeNumbers(std::vector<std::int32_t>& numbers) {
    return Guarded([&] {
        numbers.clear();
        std::int32_t count = 0;
        std::int32_t rc = RMGetTreeCount(&count);
        // A count of 0 or less with RM_OK ends here with an empty vector and counts as success.
        // The test also keeps a negative count away from the cast below, where it would turn into
        // a huge size.
        if (rc != RM_OK || count <= 0) return rc;
        // A tree added between the two calls shows up with the next list change.
        numbers.resize(static_cast<std::size_t>(count));
        std::int32_t listed = 0;
        rc = RMGetTreeList(count, numbers.data(), &listed);
        // The second call may list fewer trees than were counted. With a count of 5 and 4 listed,
        // the vector shrinks to 4, so the unused zero at the end is not taken for a tree number. A
        // negative listed value is treated as 0, for the cast would otherwise make it huge.
        if (rc == RM_OK) numbers.resize(static_cast<std::size_t>(listed < 0 ? 0 : listed));
        return rc;
    });
}

int VRegistryGateway::GetTreeProps(std::int32_t tree, TreeProps& props) {
    return Guarded([&] {
        std::memset(&props, 0, sizeof props);
        return RMGetTreeProps(tree, &props);
    });
}

// Reports on the sending of the request, not on its effect: a result of 0 means that RMSendMessage
// accepted the message. The tree number travels in payload.integer, the same field from which
// TranslateMessage reads it in incoming messages.
int VRegistryGateway::SendRequest(std::uint32_t requestId, std::int32_t tree) {
    return Guarded([&] {
        // The empty braces clear the whole message, so the parts that are not set below go out as
        // zeros and not as leftover stack contents.
        ControlMessage message{};
        message.id = requestId;
        message.payload.integer = tree;
        return RMSendMessage(&message, 1);
    });
}

int VRegistryGateway::GetDefMimeType(MimeTypeEntry& entry) {
    return Guarded([&] {
        std::memset(&entry, 0, sizeof entry);
        return RMGetDefMIMEType(&entry);
    });
}

// Works in the same two steps as GetTreeNumbers: count, size, fill, trim. The entries keep the
// order in which the registry manager wrote them, as nothing is sorted here.
int VRegistryGateway::GetMimeList(std::vector<MimeTypeEntry>& entries) {
    return Guarded([&] {
        entries.clear();
        std::int32_t count = 0;
        std::int32_t rc = RMGetExtMIMETypeCount(&count);
        if (rc != RM_OK || count <= 0) return rc;
        entries.resize(static_cast<std::size_t>(count));
        std::uint32_t listed = 0;
        rc = RMGetExtMIMETypeList(static_cast<std::uint32_t>(count), entries.data(), &listed);
        // The number listed is unsigned in this call, so it needs no guard against negative
        // values, unlike the one in GetTreeNumbers. Trimming drops the blank entries that remain
        // if fewer lines were returned than counted.
        if (rc == RM_OK) entries.resize(listed);
        return rc;
    });
}

int VRegistryGateway::SetDefMimeType(const MimeTypeEntry& entry) {
    return Guarded([&] { return RMSetDefMIMEType(&entry); });
}

int VRegistryGateway::SetMimeList(const std::vector<MimeTypeEntry>& entries) {
    return Guarded([&] {
        std::uint32_t count = 0;
        // Passes the whole list in a single call, using the vector's contiguous storage as the
        // array. For an empty list the size is 0 and data() may be a null pointer, so the size is
        // what tells the callee how much it may read.
        return RMSetExtMIMETypeList(static_cast<std::uint32_t>(entries.size()), entries.data(), &count);
    });
}

// Takes one message and translates it in two stages, each with its own failure reason.
// notification is written only when both stages succeed, so a caller must not look at it after
// CC_FAILED.
int VRegistryGateway::GetMessage(Notification& notification) {
    ControlMessage message{};
    const int rc = Guarded([&] { return RMGetMessage(&message); });
    if (rc != 0) {
        // An empty queue comes back from the registry manager as an error code. Giving it the
        // Control Center's own code lets a caller that reads until the queue is empty tell the
        // normal end from a real failure, whose code stays as it was.
        if (m_lastResult == RM_ERR_NO_MESSAGE) m_lastResult = CC_NO_MESSAGE;
        return CC_FAILED;
    }
    if (!TranslateMessage(message, notification)) {
        // The fetch has succeeded by now and the last result is CC_NO_ERROR, so the reason is set
        // here. Because the message was already fetched, a caller may go on to the next one after
        // this failure.
        m_lastResult = CC_BAD_MESSAGE;
        return CC_FAILED;
    }
    return 0;
}

}  // namespace cc
