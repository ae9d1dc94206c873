// Reporting of server events: the system log and their copy in the debug log.
#include "server/diagnostics/EventReporter.h"

#include <syslog.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "messages/MessageIds.h"
#include "server/diagnostics/Logger.h"
#include "server/diagnostics/MessageTexts.h"

namespace sorvane {
namespace {

// The system's error text is cut here, as the 256-character buffer of the event did.
constexpr std::size_t kMaxErrorText = 255;
// Used while there is no message table (the message file itself failed to load).
constexpr const char* kFallbackIdent = "pelorin";
constexpr const char* kFallbackNoError = "no system error";

// Relaxed order is enough, as the flag protects no other data.
std::atomic<bool> eventLogEnabled{true};

std::mutex observerMutex;
// Replaced as a whole and never changed in place, so a reporting thread can copy the pointer under
// the mutex and call the observer after releasing it.
std::shared_ptr<const EventObserver> observer;

std::mutex writerMutex;
std::shared_ptr<const SystemLogWriter> systemLogWriter;

// syslog keeps the ident pointer, so the ident lives here and changes only under the lock
// that also covers every syslog call.
std::mutex syslogMutex;
std::string syslogIdent;
bool syslogOpen = false;

void SendToSyslog(bool errorEvent, std::uint32_t messageId, const std::string& text) {
    std::string ident(MessageTemplate(MSG_EVENT_SOURCE));
    // Read anew for each event, because the message table may be loaded after the first events
    // were reported.
    if (ident.empty()) ident = kFallbackIdent;
    // One entry is one line: line breaks of a message become blanks.
    std::string line = text;
    for (char& c : line) {
        if (c == '\r' || c == '\n') c = ' ';
    }
    int priority = LOG_DAEMON | (errorEvent ? LOG_ERR : LOG_INFO);
    std::shared_ptr<const SystemLogWriter> writer;
    {
        std::lock_guard lock(writerMutex);
        writer = systemLogWriter;
    }
    if (writer) {
        // The head takes 13 characters and the final null, so 16 bytes hold any id: 0x1f gives
        // "[0x0000001f] ".
        char head[16];
        std::snprintf(head, sizeof head, "[0x%08x] ", messageId);
        (*writer)(priority, ident, head + line);
        return;
    }
    std::lock_guard lock(syslogMutex);
    // The log is opened at the first entry and again when the ident changes, for instance from the
    // fallback to the table's text. Since syslog holds the pointer, openlog must follow the
    // assignment before the next entry.
    if (!syslogOpen || ident != syslogIdent) {
        syslogIdent = ident;
        ::openlog(syslogIdent.c_str(), LOG_PID | LOG_NDELAY, LOG_DAEMON);
        syslogOpen = true;
    }
    ::syslog(priority, "[0x%08x] %s", messageId, line.c_str());
}

// Builds the event once and passes it on in a fixed order: system log, debug log, observer. The
// strings are copied into the event, so the inserts need to live only as long as this call.
void Report(int systemError, std::uint32_t messageId, std::span<const std::string_view> inserts) {
    ReportedEvent event;
    event.messageId = messageId;
    event.systemError = systemError;
    event.errorEvent = systemError != 0;
    for (std::string_view insert : inserts) event.strings.emplace_back(insert);
    if (systemError != 0) {
        event.strings.push_back(SystemErrorText(systemError).substr(0, kMaxErrorText));
    } else {
        std::string noError = FormatMessage(MSG_NO_SYSTEM_ERROR);
        event.strings.push_back(noError.empty() ? std::string(kFallbackNoError) : noError);
    }

    bool known = MessageIndex(messageId) >= 0;
    if (known) {
        std::vector<MessageArg> args(event.strings.begin(), event.strings.end());
        event.text = FormatMessageText(messageId, args);
    } else {
        // An id without a template still gives a readable text. Id 0x10 with insert "a.txt" and
        // error 2 becomes "Event 0x00000010: a.txt: No such file or directory (error 2)".
        char head[32];
        std::snprintf(head, sizeof head, "Event 0x%08x: ", messageId);
        event.text = head;
        for (std::size_t i = 0; i < event.strings.size(); ++i) {
            if (i) event.text += ": ";
            event.text += event.strings[i];
        }
    }

    if (eventLogEnabled.load(std::memory_order_relaxed)) SendToSyslog(event.errorEvent, messageId, event.text);
    // An event with an unknown id goes to the system log and the observer but gets no debug line.
    if (messageId != MSG_MESSAGE_FILE_FAILED && known) WriteEventDebugLine(event.text);

    // The observer runs without the mutex held, so it may itself call SetEventObserver; the copied
    // pointer keeps it alive until it returns.
    std::shared_ptr<const EventObserver> current;
    {
        std::lock_guard lock(observerMutex);
        current = observer;
    }
    if (current && *current) (*current)(event);
}

}  // namespace

// Null means no insert at all, while an empty string counts as one and moves the error text to the
// second place.
void ReportServerEvent(int systemError, std::uint32_t messageId, const char* insert) {
    if (insert) {
        const std::string_view text(insert);
        Report(systemError, messageId, std::span(&text, 1));
    } else {
        Report(systemError, messageId, {});
    }
}

void ReportServerEvent(int systemError, std::uint32_t messageId, std::string_view insert) {
    Report(systemError, messageId, std::span(&insert, 1));
}

void ReportServerEventInserts(int systemError, std::uint32_t messageId,
                              std::initializer_list<std::string_view> inserts) {
    Report(systemError, messageId, std::span(inserts.begin(), inserts.size()));
}

std::string SystemErrorText(int systemError) {
    char buffer[256];
    // The GNU strerror_r returns its text, which need not be in the buffer.
    const char* text = ::strerror_r(systemError, buffer, sizeof buffer);
    std::string result = text ? text : "Unknown error";
    result += " (error " + std::to_string(systemError) + ")";
    return result;
}

void SetEventLogEnabled(bool enabled) { eventLogEnabled.store(enabled, std::memory_order_relaxed); }

void SetSystemLogWriter(SystemLogWriter writer) {
    std::shared_ptr<const SystemLogWriter> replacement;
    // An empty function is stored as a null pointer, which SendToSyslog takes as the sign to use
    // syslog. Wrapped in a pointer it would pass that test, and calling it would throw.
    if (writer) replacement = std::make_shared<const SystemLogWriter>(std::move(writer));
    std::lock_guard lock(writerMutex);
    systemLogWriter = std::move(replacement);
}

// A thread that has already copied the old observer can still call it after this returns, so
// whatever it captured must outlive such a call.
void SetEventObserver(EventObserver newObserver) {
    std::shared_ptr<const EventObserver> replacement;
    if (newObserver) replacement = std::make_shared<const EventObserver>(std::move(newObserver));
    std::lock_guard lock(observerMutex);
    observer = std::move(replacement);
}

}  // namespace sorvane
