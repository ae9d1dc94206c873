// The logger thread: owns the three log files and writes the lines the workers queue.
#include "server/diagnostics/Logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "messages/MessageIds.h"
#include "platform/FileWrite.h"
#include "platform/UniqueFd.h"
#include "server/diagnostics/LoggerLines.h"
#include "server/diagnostics/MessageTexts.h"
#include "server/http/Dates.h"
#include "server/http/TextUtil.h"

namespace sorvane {
namespace {

enum class LogKind : std::int32_t { Stop = 0, Access = 1, Error = 2, Debug = 3, Reopen = 4 };

struct LogItem {
    LogKind kind = LogKind::Debug;
    std::string text;
    std::unique_ptr<LogSettings> settings;  // a reopen's names
};

// Index of each log in the logger's files, in the order they are opened.
enum LogIndex { kDebugLog = 0, kAccessLog = 1, kErrorLog = 2, kLogCount = 3 };

constexpr mode_t kLogFileMode = 0640;
constexpr const char* kDefaultDebugLog = "DEBUG.LOG";
// Queued lines of one log are written together up to this many bytes.
constexpr std::size_t kMaxWriteBytes = 256 * 1024;
// After each batch the logger lets the next lines gather this long before it takes them.
// Every pause is a wake-up and two switches on a core the workers need; at 10 ms they
// are a hundred a second whatever the rate, and a line still reaches its file well
// within the time anyone reading the log would notice.
constexpr auto kGatherTime = std::chrono::milliseconds(10);

// One log as the logger thread keeps it.
struct LogFile {
    const char* settingName = "";
    std::string name;
    platform::UniqueFd fd;
    bool vanished = false;   // was open, but the file went away: opened again by name
    bool failing = false;    // the last write failed; reported once until one succeeds
    bool brokenLine = false; // the file ends inside a line that could not be taken back;
                             // the next write ends it first
    std::chrono::steady_clock::time_point lastOpenTry{};   // of a log that would not open
};

// A log that could not be opened is tried again when a line comes this long after.
constexpr auto kOpenRetryInterval = std::chrono::seconds(3);

int OpenLogFile(const std::string& name) {
    return ::open(name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kLogFileMode);
}

class LoggerState {
public:
    ~LoggerState() {
        // A server that ends without stopping its logger still gets its lines written, but
        // the stop hook is not run: what it signals may be gone by now.
        exiting.store(true);
        RequestStop();
        std::lock_guard lock(threadMutex);
        if (thread.joinable()) thread.join();
    }

    void Report(int systemError, std::uint32_t messageId, const char* insert = nullptr) const {
        if (options.report) options.report(systemError, messageId, insert);
    }

    int Start(const LogSettings& newSettings, LoggerOptions newOptions) {
        std::lock_guard lock(threadMutex);
        if (accepting.load()) return -1;
        if (thread.joinable()) thread.join();
        StoreSettings(newSettings);
        options = std::move(newOptions);

        std::string banner(28, '*');
        banner += BannerDate();
        banner.append(28, '*');
        banner += "\r\n";
        WriteDirect(banner);

        {
            std::lock_guard queueLock(queueMutex);
            queue.clear();
            accepting.store(true);
        }
        // "Its logs are open" is said only when they are; each one that is not was named.
        const bool allOpen = OpenAll(newSettings);
        Report(0, options.serviceMode ? (allOpen ? MSG_LOGGER_STARTED_SERVICE : MSG_LOGGER_STARTED_SERVICE_LOGS_CLOSED)
                                      : (allOpen ? MSG_LOGGER_STARTED_APPLICATION : MSG_LOGGER_STARTED_APPLICATION_LOGS_CLOSED));

        try {
            thread = std::thread([this] { Run(); });
        } catch (const std::system_error& failure) {
            Report(failure.code().value(), MSG_THREAD_FAILED, "Logger");
            {
                std::lock_guard queueLock(queueMutex);
                accepting.store(false);
                queue.clear();
            }
            CloseAll();
            return -1;
        }
        return 0;
    }

    int RequestStop() {
        {
            std::lock_guard lock(queueMutex);
            if (!accepting.load()) return -1;
            queue.push_back(LogItem{LogKind::Stop, {}, nullptr});
            accepting.store(false);
        }
        queueSignal.notify_one();
        return 0;
    }

    void Join() {
        std::lock_guard lock(threadMutex);
        if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) thread.join();
    }

    bool Running() const { return accepting.load(std::memory_order_relaxed); }

    int Enqueue(LogKind kind, std::string text, const LogSettings* reopenSettings = nullptr) {
        LogItem item{kind, std::move(text),
                     reopenSettings ? std::make_unique<LogSettings>(*reopenSettings) : nullptr};
        bool wasEmpty;
        {
            std::lock_guard lock(queueMutex);
            if (!accepting.load(std::memory_order_relaxed)) return -1;
            wasEmpty = queue.empty();
            queue.push_back(std::move(item));
        }
        // The logger waits only on an empty queue, so only the first line wakes it.
        if (wasEmpty) queueSignal.notify_one();
        return 0;
    }

    int Apply(const LogSettings& newSettings) {
        bool namesChanged;
        {
            std::lock_guard lock(settingsMutex);
            namesChanged = !haveSettings || settings.accessLog != newSettings.accessLog ||
                           settings.errorLog != newSettings.errorLog || settings.debugLog != newSettings.debugLog;
        }
        StoreSettings(newSettings);
        if (!Running()) return -1;
        if (namesChanged) return Enqueue(LogKind::Reopen, {}, &newSettings);
        return 0;
    }

    int Reopen() {
        LogSettings current = CurrentSettings();
        return Enqueue(LogKind::Reopen, {}, &current);
    }

    bool DebugEnabled(std::uint32_t mask) const {
        return mask == kTraceEvent || (mask & debugMask.load(std::memory_order_relaxed)) != 0;
    }

    LogSettings LineSettings() const {
        LogSettings line;
        line.accessTime = accessTime.load(std::memory_order_relaxed);
        line.combinedFormat = combinedFormat.load(std::memory_order_relaxed);
        line.reverseDns = reverseDns.load(std::memory_order_relaxed);
        line.debugMask = debugMask.load(std::memory_order_relaxed);
        return line;
    }

    // An event line while no queue takes it: straight to the debug log of the last
    // settings, opened and closed for this one line.
    void WriteDirect(std::string_view line) {
        std::string name;
        {
            std::lock_guard lock(settingsMutex);
            if (!haveSettings) return;
            name = settings.debugLog.empty() ? kDefaultDebugLog : settings.debugLog;
        }
        platform::UniqueFd fd(OpenLogFile(name));
        if (!fd) return;
        platform::WriteAll(fd.get(), line);
    }

private:
    void StoreSettings(const LogSettings& newSettings) {
        debugMask.store(newSettings.debugMask, std::memory_order_relaxed);
        accessTime.store(newSettings.accessTime, std::memory_order_relaxed);
        combinedFormat.store(newSettings.combinedFormat, std::memory_order_relaxed);
        reverseDns.store(newSettings.reverseDns, std::memory_order_relaxed);
        std::lock_guard lock(settingsMutex);
        settings = newSettings;
        haveSettings = true;
    }

    LogSettings CurrentSettings() {
        std::lock_guard lock(settingsMutex);
        return settings;
    }

    void CloseAll() {
        for (LogFile& file : files) {
            file.fd.reset();
            file.vanished = false;
            file.failing = false;
            file.brokenLine = false;
        }
    }

    // Each log is opened on its own, so a missing debug log does not cost the access log;
    // every log left closed is reported. True when all three are open.
    bool OpenAll(const LogSettings& names) {
        CloseAll();
        files[kDebugLog].settingName = "DebugLog";
        files[kDebugLog].name = names.debugLog;
        files[kAccessLog].settingName = "AccessLog";
        files[kAccessLog].name = names.accessLog;
        files[kErrorLog].settingName = "ErrorLog";
        files[kErrorLog].name = names.errorLog;
        bool allOpen = true;
        for (LogFile& file : files) {
            if (file.name.empty()) {
                Report(ENOENT, MSG_LOG_OPEN_FAILED, (std::string("(the ") + file.settingName + " setting is empty)").c_str());
                allOpen = false;
                continue;
            }
            file.fd.reset(OpenLogFile(file.name));
            if (!file.fd) {
                file.lastOpenTry = std::chrono::steady_clock::now();
                file.failing = true;   // reported just now
                Report(errno, MSG_LOG_OPEN_FAILED, file.name.c_str());
                allOpen = false;
            }
        }
        return allOpen;
    }

    void ReportLoss(LogFile& file, int error) {
        if (file.failing) return;
        file.failing = true;
        Report(error, MSG_LOG_WRITE_FAILED, file.name.c_str());
    }

    void Flush(LogFile& file, std::string& pending) {
        if (pending.empty()) return;
        std::string data;
        data.swap(pending);
        if (file.name.empty()) return;   // no name, no log
        if (!file.fd && !file.vanished) {
            // A log that could not be opened (a full disk, a missing folder) is tried again
            // every few seconds; meanwhile its lines are dropped.
            const auto now = std::chrono::steady_clock::now();
            if (now - file.lastOpenTry < kOpenRetryInterval) return;
            file.lastOpenTry = now;
            file.fd.reset(OpenLogFile(file.name));
            if (!file.fd) return;   // still failing: reported when it first failed
        }

        // A log deleted while open (or with its folder) is opened again by its name.
        struct stat info;
        if (file.fd && ::fstat(file.fd.get(), &info) == 0 && info.st_nlink == 0) {
            file.fd.reset();
            file.vanished = true;
            file.brokenLine = false;
        }
        if (!file.fd) {
            file.fd.reset(OpenLogFile(file.name));
            if (!file.fd) {
                ReportLoss(file, errno);
                return;
            }
            file.vanished = false;
        }

        if (file.brokenLine) data.insert(0, "\n");
        // Only the logger writes the file, so its size now is where these lines begin.
        const off_t start = ::fstat(file.fd.get(), &info) == 0 ? info.st_size : -1;
        std::size_t written = 0;
        int error = platform::WriteAll(file.fd.get(), data, written);
        if (error != 0) {
            // Whole lines only: what got out of a line that did not is taken back.
            const std::size_t lineEnd = data.rfind('\n', written == 0 ? 0 : written - 1);
            const std::size_t whole = written == 0 || lineEnd == std::string::npos ? 0 : lineEnd + 1;
            if (whole != written) {
                const bool undone = start >= 0 && ::ftruncate(file.fd.get(), start + static_cast<off_t>(whole)) == 0;
                // A fragment that stays is ended before the next line.
                if (!undone) file.brokenLine = true;
                else if (whole != 0) file.brokenLine = false;
            } else if (whole != 0) {
                file.brokenLine = false;
            }
            ReportLoss(file, error);
            return;
        }
        file.brokenLine = false;
        file.failing = false;
    }

    void Run() {
        std::vector<LogItem> batch;
        std::string pending[kLogCount];
        auto flushAll = [&] {
            for (int index = 0; index < kLogCount; ++index) Flush(files[index], pending[index]);
        };
        for (;;) {
            {
                std::unique_lock lock(queueMutex);
                queueSignal.wait(lock, [&] { return !queue.empty(); });
                batch.swap(queue);
            }
            for (LogItem& item : batch) {
                switch (item.kind) {
                case LogKind::Access:
                case LogKind::Error:
                case LogKind::Debug: {
                    int index = item.kind == LogKind::Access ? kAccessLog
                                : item.kind == LogKind::Error ? kErrorLog
                                                              : kDebugLog;
                    pending[index] += item.text;
                    if (pending[index].size() >= kMaxWriteBytes) Flush(files[index], pending[index]);
                    break;
                }
                case LogKind::Reopen:
                    flushAll();
                    if (item.settings) OpenAll(*item.settings);
                    break;
                case LogKind::Stop: {
                    flushAll();
                    std::string stopLine =
                        FormatDebugLine(0, {}, FormatMessage(MSG_LOGGER_STOPPED, Rfc1123Date()));
                    Flush(files[kDebugLog], stopLine);
                    CloseAll();
                    {
                        std::lock_guard lock(queueMutex);
                        queue.clear();
                    }
                    if (options.onStopped && !exiting.load()) options.onStopped();
                    return;
                }
                }
            }
            batch.clear();
            flushAll();
            // Let the next lines gather for a moment: one wake-up and one write per log
            // then carry all the lines of that time, and the workers that queue them find
            // the logger not waiting, so they wake nobody. (Taking each line as it came
            // cost a wake-up, a switch and a write per request on a busy core, where the
            // worker and the logger take turns on it.)
            std::this_thread::sleep_for(kGatherTime);
        }
    }

    std::mutex queueMutex;
    std::condition_variable queueSignal;
    std::vector<LogItem> queue;
    std::atomic<bool> accepting{false};

    std::mutex settingsMutex;
    LogSettings settings;
    bool haveSettings = false;
    std::atomic<std::uint32_t> debugMask{0};
    std::atomic<bool> accessTime{false};
    std::atomic<bool> combinedFormat{false};
    std::atomic<bool> reverseDns{false};

    std::mutex threadMutex;
    std::thread thread;
    LoggerOptions options;
    std::atomic<bool> exiting{false};

    // Touched only by the logger thread once it runs.
    LogFile files[kLogCount];
};

LoggerState& State() {
    static LoggerState state;
    return state;
}

}  // namespace

int StartLogger(const LogSettings& settings, LoggerOptions options) {
    return State().Start(settings, std::move(options));
}

int RequestLoggerStop() { return State().RequestStop(); }

void JoinLogger() { State().Join(); }

bool LoggerRunning() { return State().Running(); }

int ApplyLogSettings(const LogSettings& settings) { return State().Apply(settings); }

int RequestLogReopen() { return State().Reopen(); }

bool DebugEnabled(std::uint32_t mask) { return State().DebugEnabled(mask); }

int WriteAccessLog(const AccessLogEntry& entry) {
    LoggerState& state = State();
    if (!state.Running()) return -1;
    const LogSettings settings = state.LineSettings();
    return state.Enqueue(LogKind::Access,
                         FormatAccessLine(entry, settings, settings.combinedFormat ? CombinedLogDate() : LogDate()));
}

int WriteErrorLog(const ErrorLogEntry& entry) {
    LoggerState& state = State();
    if (!state.Running()) return -1;
    return state.Enqueue(LogKind::Error, FormatErrorLine(entry, state.LineSettings(), LogDate()));
}

int WriteDebugMessageArgs(std::uint32_t mask, std::string_view source, std::uint32_t messageId,
                          std::span<const MessageArg> args) {
    LoggerState& state = State();
    if (!state.Running()) return -1;
    if (!state.DebugEnabled(mask)) return 0;
    return state.Enqueue(LogKind::Debug, FormatDebugLine(mask, source, FormatMessageText(messageId, args)));
}

int WriteDebugFormatArgs(std::uint32_t mask, std::string_view source, std::string_view format,
                         std::span<const MessageArg> args) {
    LoggerState& state = State();
    if (!state.Running()) return -1;
    if (!state.DebugEnabled(mask)) return 0;
    return state.Enqueue(LogKind::Debug, FormatDebugLine(mask, source, FormatLiteralText(format, args)));
}

int TraceHeaderLine(std::string_view source, std::string_view headerLine) {
    if (!DebugEnabled(kTraceRequest)) return LoggerRunning() ? 0 : -1;
    return WriteDebugMessage(kTraceRequest, source, MSG_TRACE_HEADER, HeaderLineForLog(headerLine));
}

void WriteEventDebugLine(std::string_view formattedText) {
    LoggerState& state = State();
    std::string line = FormatDebugLine(0, {}, formattedText);
    if (state.Enqueue(LogKind::Debug, line) != 0) state.WriteDirect(line);
}

}  // namespace sorvane
