#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "OutputFile.h"
#include "tarnweld/core/LogEntry.h"
#include "tarnweld/core/LogLevel.h"
#include "tarnweld/core/LogServer.h"
#include "tarnweld/core/ServiceIPlugin.h"

namespace Tarnweld {
namespace Socket {
namespace ZMQ {
class Subscribe;
}  // namespace ZMQ
}  // namespace Socket

namespace Plugins {

// Writes the hub's central log into a ring of text files in one directory:
// <dir>/tarnweld_<n>.txt for n = 0 .. number of files - 1, and the symbolic
// link <dir>/tarnweld.log to the file being written. After a restart it goes
// on with the file the link names.
//
// The directory is configured ("file_storage_path"); there is no default and
// no fallback. A missing directory is created with mode 0700; one that is not
// a directory, belongs to another user or that group or others may write to
// is not used. Everything in it is still treated as possibly planted by
// somebody else: ring files are written only when they are this user's
// regular files with no other name, new ones are created exclusively
// (O_EXCL) without following symbolic links, and the link is replaced by a
// rename, never removed and re-created, so no name in that directory can
// redirect the hub's writes. When the ring cannot be used it says why in an
// ERROR and stays off; the hub goes on without it.
class LogFilestream : public Core::Plugins::ServiceIPlugin {
public:
    static std::string LogPublishAddress() { return Log::LogServer::PublishAddress(); }

    LogFilestream();
    // Subscribes to another log publish channel (a test's or a second hub's).
    explicit LogFilestream(const std::string& logPublishAddress);
    // Stops the worker; neither flushes nor touches the log files.
    ~LogFilestream() override;

protected:
    void Worker() override;

private:
    void Setup();
    std::string GetFileStoragePathFromConfig();
    int GetMaxLogFileSizeFromConfig();
    int GetMaxLogFilesNumberFromConfig();
    Log::LogLevel::ELogLevel GetLowestLogLevelFromConfig();

    // False, with the ERROR logged, when the directory cannot be used.
    bool SetLogFileStorePath();
    void GetLatestLogSuffix();
    void SetLogFilePath();
    static std::string BuildLogFilePath(const std::string& dir, const std::string& base, const std::string& suffix);
    std::string ComposeSymbolicLinkPath() const;
    void InitializeLogFile();
    // Opens logFilePath_: appending to the ring's own file (or a new one),
    // or, when fresh, as a new empty file. A foreign entry in its place turns
    // the ring off; other failures are reported and tried again later.
    bool OpenLogFile(bool fresh);
    void TurnRingOff(const std::string& reason);
    static std::string LogStartIndicator();
    void CreateLogFileSymbolicLink();

    void LogInputCallback(const std::shared_ptr<Socket::ZMQ::Subscribe>& subscriber);
    void FlushLogVectorToFile();
    void WriteEntries(const std::vector<Log::LogEntry>& entries);
    void RecoverFromWriteError(const std::string& what);

    // Logs the first failure of a run of failures; quiet until a write
    // succeeds again. Our own report comes back on the log channel and would
    // otherwise fail, and be reported, on every flush.
    void ReportWriteFailure(const std::string& action, const std::string& error);

    const std::string logPublishAddress_;

    // Everything below is used by the worker thread only, except entries_.
    const int defaultNumberOfFiles_ = 4;
    const int defaultFileSize_ = 65535;
    const std::string defaultLogLevelName_ = "ALL";
    const std::string configSection_ = "log-filestream";
    std::string logFilePath_;
    std::string linkPath_;
    std::vector<Log::LogEntry> entries_;  // guarded by entriesLock_
    std::mutex entriesLock_;
    const int pollTimeoutMs_ = 100;
    std::int64_t currentSize_ = 0;
    std::string storagePath_;
    // The current ring file, open between flushes.
    LogFiles::OutputFile file_;
    // Until set-up found a usable directory, and for good after a foreign
    // entry turned up in a ring file's place.
    bool ringOff_ = true;
    const std::string fileBaseName_ = "tarnweld";
    int numberOfFiles_ = 1;
    int maxFileSize_ = 0x20000;
    Log::LogLevel::ELogLevel lowestLevel_ = Log::LogLevel::INFO;
    int fileIndex_ = 0;
    bool writeFailureReported_ = false;
};

}  // namespace Plugins
}  // namespace Tarnweld
