// The handler table: filled once at start, read by every worker afterwards.
#include "server/dispatch/HandlerTable.h"

#include <array>
#include <cstddef>

namespace sorvane {

namespace {

// The kinds a handler can be registered for, in table order.
constexpr std::array<TargetKind, 4> kHandledKinds = {TargetKind::ImageMap, TargetKind::WinCgi,
                                                     TargetKind::Cgi, TargetKind::StdCgi};

// Written only at start, before other threads exist; read-only after.
std::array<Handler, kHandledKinds.size()> handlers{};
Handler listingHandler = nullptr;
std::array<void (*)(), 4> startHooks{};
std::size_t startHookCount = 0;

int SlotOf(TargetKind kind) {
    for (std::size_t slot = 0; slot < kHandledKinds.size(); ++slot) {
        if (kHandledKinds[slot] == kind) return static_cast<int>(slot);
    }
    return -1;
}

}  // namespace

void RegisterHandler(TargetKind kind, Handler handler) {
    const int slot = SlotOf(kind);
    if (slot >= 0) handlers[static_cast<std::size_t>(slot)] = handler;
}

void RegisterListingHandler(Handler handler) { listingHandler = handler; }

void RegisterStartHook(void (*hook)()) {
    for (std::size_t i = 0; i < startHookCount; ++i) {
        if (startHooks[i] == hook) return;
    }
    if (startHookCount < startHooks.size()) startHooks[startHookCount++] = hook;
}

Handler HandlerOf(TargetKind kind) {
    const int slot = SlotOf(kind);
    return slot >= 0 ? handlers[static_cast<std::size_t>(slot)] : nullptr;
}

Handler ListingHandler() { return listingHandler; }

void RunStartHooks() {
    for (std::size_t i = 0; i < startHookCount; ++i) startHooks[i]();
}

}  // namespace sorvane
