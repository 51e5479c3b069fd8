#include "tarnweld/plugins/LogFilestream.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <ctime>
#include <exception>
#include <filesystem>
#include <system_error>
#include <utility>

#include <zmq.hpp>

#include "OutputFile.h"
#include "tarnweld/base/Exception.h"
#include "tarnweld/ipc/MultiSocket.h"
#include "tarnweld/ipc/Path.h"
#include "tarnweld/ipc/ProtocolV1.h"
#include "tarnweld/ipc/Sockets.h"

namespace Tarnweld {
namespace Plugins {

namespace {

constexpr const char* kPluginName = "LogFilestream";
constexpr const char* kRingOff = "; the log ring is off (the hub goes on without it).";
constexpr const char* kIndicatorRule = "============================================";

using Level = Log::LogLevel;

// The last path component: what the link names, relative to its own directory.
std::string FileNameOf(const std::string& path)
{
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The n of ".../<base>_<n>.txt"; the error text stays empty on success.
int ParseSuffix(const std::string& target, std::string& error)
{
    static const std::string kExtension = ".txt";
    const std::string name = FileNameOf(target);
    const auto underscore = name.rfind('_');
    // The length test comes before compare() because name.size() - kExtension.size() would wrap
    // around for a shorter name.
    if (underscore == std::string::npos || name.size() < kExtension.size() ||
        name.compare(name.size() - kExtension.size(), kExtension.size(), kExtension) != 0 ||
        underscore + 1 > name.size() - kExtension.size()) {
        error = "no '_<number>.txt' in link target '" + target + "'";
        return 0;
    }
    // For "tarnweld_12.txt" the size is 15 and the underscore is at 8, so 15 - 4 - 8 - 1 = 2
    // characters are taken: "12".
    const std::string digits = name.substr(underscore + 1, name.size() - kExtension.size() - underscore - 1);
    // At most nine digits, so the value fits an int; a sign is never ours.
    if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos) {
        error = "invalid number '" + digits + "' in link target '" + target + "'";
        return 0;
    }
    return std::stoi(digits);
}

}  // namespace

LogFilestream::LogFilestream() : LogFilestream(LogPublishAddress()) {}

LogFilestream::LogFilestream(const std::string& logPublishAddress)
    : ServiceIPlugin(kPluginName), logPublishAddress_(logPublishAddress)
{
}

// The worker uses members of this class, so it has to be stopped here, before they are destroyed;
// the base destructor would run too late.
LogFilestream::~LogFilestream()
{
    if (IsThreadAlive()) {
        Stop();
    }
}

void LogFilestream::Worker()
{
    Setup();

    // Subscribing after Setup() means that the files are already chosen when the first entry can
    // arrive.
    const auto subscriber =
        std::make_shared<Socket::ZMQ::Subscribe>(Socket::ZMQ::PathFromString(logPublishAddress_, false));
    Socket::ZMQ::MultiSocket poller;
    // The callback holds its own reference to the subscriber, so the socket lives as long as the
    // callback does.
    poller.AddSocket(subscriber, [this, subscriber] { LogInputCallback(subscriber); });
    poller.PollPrepare();
    SignalThreadStarted();

    while (IsThreadAlive()) {
        try {
            // The timeout bounds how long an idle channel can delay the next check of
            // IsThreadAlive().
            poller.Poll(pollTimeoutMs_);
        } catch (const zmq::error_t& error) {
            // A signal meant for the hub may interrupt the poll of any thread.
            if (error.num() != EINTR) {
                throw;
            }
        }
        FlushLogVectorToFile();
    }
}

void LogFilestream::Setup()
{
    try {
        storagePath_ = GetFileStoragePathFromConfig();
        maxFileSize_ = GetMaxLogFileSizeFromConfig();
        numberOfFiles_ = GetMaxLogFilesNumberFromConfig();
        lowestLevel_ = GetLowestLogLevelFromConfig();
    } catch (const std::exception& error) {
        Log("Can't read config file", Level::ERROR);
        Log(error.what(), Level::DEBUG);
        return;
    } catch (...) {
        Log("Can't read config file", Level::ERROR);
        return;
    }
    if (storagePath_.empty()) {
        Log("No log directory configured: 'file_storage_path' in '" + configSection_ + "' must name one" + kRingOff,
            Level::ERROR);
        return;
    }
    if (!SetLogFileStorePath()) {
        return;
    }
    ringOff_ = false;
    GetLatestLogSuffix();
    SetLogFilePath();
    InitializeLogFile();
}

std::string LogFilestream::GetFileStoragePathFromConfig()
{
    const rapidjson::Value* value = nullptr;
    try {
        value = &GetConfigEntry(configSection_, "file_storage_path");
    } catch (const Exception&) {
        return std::string();  // not configured
    }
    if (!value->IsString()) {
        Log("'file_storage_path' is not of type string.", Level::ERROR);
        return std::string();
    }
    return std::string(value->GetString(), value->GetStringLength());
}

int LogFilestream::GetMaxLogFileSizeFromConfig()
{
    const auto& value = GetConfigEntry(configSection_, "file_size");
    if (!value.IsInt()) {
        Log("'file_size' is not of type int. Assuming default value.", Level::WARN);
        return defaultFileSize_;
    }
    return value.GetInt();
}

int LogFilestream::GetMaxLogFilesNumberFromConfig()
{
    const auto& value = GetConfigEntry(configSection_, "number_of_files");
    if (!value.IsInt()) {
        Log("'number_of_files' is not of type int. Assuming default value.", Level::WARN);
        return defaultNumberOfFiles_;
    }
    // The ring index is taken modulo this number.
    if (value.GetInt() < 1) {
        Log("'number_of_files' is less than 1. Assuming 1.", Level::WARN);
        return 1;
    }
    return value.GetInt();
}

Log::LogLevel::ELogLevel LogFilestream::GetLowestLogLevelFromConfig()
{
    const auto& value = GetConfigEntry(configSection_, "log_level");
    if (!value.IsString()) {
        Log("'log_level' is not of type string. Assuming default value.", Level::WARN);
        return Level::AsEnum(defaultLogLevelName_);
    }
    return Level::AsEnum(std::string(value.GetString(), value.GetStringLength()));
}

bool LogFilestream::SetLogFileStorePath()
{
    struct stat status {};
    if (::stat(storagePath_.c_str(), &status) != 0) {
        Log("Error occured on setting log file path: " + LogFiles::DescribeError(errno) +
                " - creating path:" + storagePath_,
            Level::WARN);
    }
    bool created = false;
    const std::string error = LogFiles::PrepareDirectory(storagePath_, created);
    if (!error.empty()) {
        Log("Can't use log directory '" + storagePath_ + "': " + error + kRingOff, Level::ERROR);
        return false;
    }
    linkPath_ = ComposeSymbolicLinkPath();
    return true;
}

void LogFilestream::GetLatestLogSuffix()
{
    struct stat status {};
    // lstat looks at the link itself, so a link whose file is gone still supplies its number. With
    // no link, fileIndex_ keeps its initial 0.
    if (::lstat(linkPath_.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) {
        return;
    }
    std::string error;
    int index = fileIndex_;
    std::string target(PATH_MAX, '\0');
    const ssize_t length = ::readlink(linkPath_.c_str(), &target[0], target.size());
    if (length < 0) {
        error = LogFiles::DescribeError(errno);
    } else {
        // readlink adds no terminating NUL; its return value is the only sign of where the target
        // ends.
        target.resize(static_cast<std::size_t>(length));
        index = ParseSuffix(target, error);
    }
    if (!error.empty()) {
        Log("Unable to determine log file suffix: " + error + "Setting default value - '" + std::to_string(fileIndex_) +
                "'",
            Level::WARN);
        return;
    }
    // Happens when the ring was made smaller between runs: a link to file 7 in a ring of four
    // restarts at file 0.
    if (index >= numberOfFiles_) {
        Log("Max log files number exceeded in: '" + storagePath_ + "'." + "Setting default value - '" + "0" + "'",
            Level::WARN);
        index = 0;
    }
    fileIndex_ = index;
}

// Afterwards fileIndex_ is already the number of the following file, not of the one in
// logFilePath_. In a ring of three, index 2 gives tarnweld_2.txt and leaves 0 behind. Each call
// moves on by one file, so an extra call would skip one.
void LogFilestream::SetLogFilePath()
{
    logFilePath_ = BuildLogFilePath(storagePath_, fileBaseName_, std::to_string(fileIndex_));
    fileIndex_ = (fileIndex_ + 1) % numberOfFiles_;
}

std::string LogFilestream::BuildLogFilePath(const std::string& dir, const std::string& base, const std::string& suffix)
{
    // A directory with a trailing slash gives a double one, as in "/tmp//tarnweld_0.txt", which
    // POSIX resolves like a single slash.
    return dir + "/" + base + "_" + suffix + ".txt";
}

std::string LogFilestream::ComposeSymbolicLinkPath() const
{
    return storagePath_ + "/" + fileBaseName_ + ".log";
}

void LogFilestream::InitializeLogFile()
{
    // The file the link named goes on; the new file when there was none.
    if (!OpenLogFile(false)) {
        return;
    }
    CreateLogFileSymbolicLink();
    const std::string error = file_.Write(LogStartIndicator());
    if (!error.empty()) {
        ReportWriteFailure("write", error);
    }
    currentSize_ = file_.Size();
}

bool LogFilestream::OpenLogFile(bool fresh)
{
    bool foreign = false;
    const std::string error = fresh ? file_.OpenNew(logFilePath_, foreign) : file_.OpenForAppend(logFilePath_, foreign);
    if (error.empty()) {
        return true;
    }
    if (foreign) {
        TurnRingOff("'" + logFilePath_ + "' is not a file of the log ring: it " + error +
                    ". It is neither written to nor followed");
    } else {
        ReportWriteFailure("open", error);
    }
    return false;
}

void LogFilestream::TurnRingOff(const std::string& reason)
{
    ringOff_ = true;
    file_.Close();
    Log(reason + kRingOff, Level::ERROR);
}

std::string LogFilestream::LogStartIndicator()
{
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    char text[128] = {};
    // The form of %c depends on the locale; the "C" locale gives text like "Tue Nov 14 22:13:20
    // 2023".
    std::strftime(text, sizeof text, "%c %Z", &utc);
    return std::string(kIndicatorRule) + "\n" + "tarnweld: start at " + text + "\n" + kIndicatorRule + "\n";
}

void LogFilestream::CreateLogFileSymbolicLink()
{
    // The link names the file relative to its own directory, where both
    // live: it then stays right for a relative storage path and when the
    // directory is moved or mounted elsewhere.
    const std::string error = LogFiles::ReplaceSymbolicLink(linkPath_, FileNameOf(logFilePath_));
    if (!error.empty()) {
        Log("Error occured on setting symlink: " + error, Level::WARN);
    }
}

void LogFilestream::LogInputCallback(const std::shared_ptr<Socket::ZMQ::Subscribe>& subscriber)
{
    try {
        Protocols::ProtocolV1 protocol;
        protocol.Receive(*subscriber);
        // Entries are gathered locally first: an exception halfway through a message queues none
        // of it, and the lock is held just for the append.
        std::vector<Log::LogEntry> received;
        protocol.ForEach<Log::LogEntry>([this, &received](Log::LogEntry& entry) {
            if (entry.GetLogLevel() >= lowestLevel_) {
                received.push_back(std::move(entry));
            }
        });
        std::lock_guard<std::mutex> guard(entriesLock_);
        entries_.insert(entries_.end(), std::make_move_iterator(received.begin()),
                        std::make_move_iterator(received.end()));
    } catch (const Exception& error) {
        Log(error.what(), Level::ERROR);
    } catch (const zmq::error_t& error) {
        Log(error.what(), Level::ERROR);
    }
}

void LogFilestream::FlushLogVectorToFile()
{
    std::vector<Log::LogEntry> entries;
    {
        std::lock_guard<std::mutex> guard(entriesLock_);
        // The swap empties the queue in constant time, so the lock is not held during file access.
        // A batch taken here is not queued again if writing it fails.
        entries.swap(entries_);
    }
    if (entries.empty()) {
        return;
    }
    try {
        WriteEntries(entries);
    } catch (const std::exception& error) {
        RecoverFromWriteError(error.what());
    } catch (...) {
        RecoverFromWriteError("Unspecified exception occured.");
    }
}

void LogFilestream::RecoverFromWriteError(const std::string& what)
{
    Log("LogFilestream: something went wrong!", Level::ERROR);
    Log(what, Level::ERROR);
    // No other directory: the next flush opens the current file again, in
    // the configured one.
    file_.Close();
}

void LogFilestream::WriteEntries(const std::vector<Log::LogEntry>& entries)
{
    // Set-up ended before a file was chosen, or the ring is off: nothing is
    // written anywhere.
    if (ringOff_ || logFilePath_.empty()) {
        return;
    }
    if (!file_.IsOpen()) {
        if (!OpenLogFile(false)) {
            return;
        }
        currentSize_ = file_.Size();
    }
    const std::int64_t limit = maxFileSize_;
    for (const auto& entry : entries) {
        if (entry.GetLogLevel() < lowestLevel_) {
            continue;
        }
        const std::string text = entry.AsFormattedString(Log::LogEntry::kLinePattern);
        const auto length = static_cast<std::int64_t>(text.size());
        if (currentSize_ + length > limit) {
            const std::string error = file_.Close();
            if (!error.empty()) {
                ReportWriteFailure("close", error);
            }
            SetLogFilePath();
            currentSize_ = 0;
            if (!OpenLogFile(true)) {
                return;
            }
            CreateLogFileSymbolicLink();
        }
        const std::string error = file_.Write(text);
        if (!error.empty()) {
            ReportWriteFailure("write", error);
            // Part of the line may have gone out: count what the file holds.
            currentSize_ = file_.Size();
            return;
        }
        currentSize_ += length;
    }
    writeFailureReported_ = false;
}

void LogFilestream::ReportWriteFailure(const std::string& action, const std::string& error)
{
    if (writeFailureReported_) {
        return;
    }
    // Set before logging, so the report's own return on the log channel cannot trigger a second
    // one.
    writeFailureReported_ = true;
    Log("Unable to " + action + " log file '" + logFilePath_ + "': " + error +
            " (further failures are not reported until a write succeeds)",
        Level::ERROR);
}

}  // namespace Plugins
}  // namespace Tarnweld
