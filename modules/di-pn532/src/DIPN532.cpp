#include "tarnweld/di-pn532/DIPN532.h"

#include <exception>
#include <sstream>

namespace Tarnweld {
namespace DeviceInterfaces {
namespace PN532 {

namespace {

using Level = Log::LogLevel;

// The reader thread waits this long before its first start.
constexpr unsigned kReaderStartDelayMs = 200;
constexpr int kWorkerLoopTimeoutMs = 1000;

}  // namespace

DIPN532::DIPN532() : DIBase("di-pn532"), device_(kDeviceId)
{
    device_.SetValidity(kDeviceValidity);
    device_.SetType(kDeviceType);
}

DIPN532::~DIPN532()
{
    // The worker and the reader thread use this class's members.
    Stop();
}

void DIPN532::HandleDeviceCommands(const Device& device)
{
    std::ostringstream text;
    text << device;
    Log("Device commands received: " + text.str(), Level::INFO);
}

Device DIPN532::GetDevice() const
{
    std::lock_guard<std::mutex> guard(deviceMutex_);
    return device_;
}

void DIPN532::LogBinaryData(const std::string& text, const std::vector<std::uint8_t>& bytes)
{
    Log(FormatBinaryData(text, bytes), Level::INFO);
}

void DIPN532::ReadConfiguration()
{
    settings_.Read(*this, [this](const std::string& message, Level::ELogLevel level) { Log(message, level); });
}

void DIPN532::Worker()
{
    {
        std::lock_guard<std::mutex> guard(deviceMutex_);
        device_.SetValidity(kDeviceValidity);
        device_.SetType(kDeviceType);
    }
    ReadConfiguration();
    Log("Using 'connection_string' " + settings_.connectionString, Level::INFO);
    LogBinaryData("Using 'application_id'", settings_.applicationId);
    Log("Using 'select_target_loop_delay_ms' " + std::to_string(settings_.selectTargetLoopDelayMs), Level::INFO);
    Log("Using 'after_success_read_delay_ms' " + std::to_string(settings_.afterSuccessReadDelayMs), Level::INFO);
    Log("Using 'retry_after_error_loop_delay_ms' " + std::to_string(settings_.retryAfterErrorLoopDelayMs),
        Level::INFO);

    readerStopping_ = false;
    readerWait_.Reset();
    readerThread_ = std::thread([this] { ReaderThread(); });
    // The reader thread must end however the worker leaves, or the join in
    // the destructor of std::thread would end the process.
    struct SReaderJoin {
        DIPN532& module;
        ~SReaderJoin()
        {
            module.readerStopping_ = true;
            module.readerWait_.RequestStop();
            if (module.readerThread_.joinable()) {
                module.readerThread_.join();
            }
        }
    } join{*this};

    while (WorkerLoop(kWorkerLoopTimeoutMs)) {
    }
    Log("PN532 DI stopped", Level::INFO);
}

bool DIPN532::Pause(unsigned ms)
{
    if (ms == 0) {
        return !readerStopping_;
    }
    // A stop request that arrived while the thread was busy elsewhere ends
    // the next pause at once.
    return readerWait_.Wait(ms) && !readerStopping_;
}

void DIPN532::ReaderThread()
{
    try {
        reader_ = std::make_shared<ReaderInterface::ReaderInterfaceLibnfc>(settings_.connectionString,
                                                                         settings_.applicationId);
        const auto read = [this](const std::vector<std::uint8_t>& bytes) { ReaderInterfaceReadCallback(bytes); };
        reader_->SetMifareCardCallback(read);
        reader_->SetMobileApplicationCallback(read);
        reader_->SetErrorCallback([this] { ReaderInterfaceErrorCallback(); });

        Pause(kReaderStartDelayMs);
        while (IsThreadAlive() && !readerStopping_) {
            // Nothing the reader, libnfc or a callback throws may end this
            // thread: the reader is restarted as after any other failure.
            try {
                ReaderStep(*reader_);
            } catch (const std::exception& error) {
                Log(std::string("Reader thread error: ") + error.what(), Level::ERROR);
                loopState_ = ReaderLoopState::Error;
            } catch (...) {
                Log("Reader thread error: unknown exception", Level::ERROR);
                loopState_ = ReaderLoopState::Error;
            }
        }
        reader_->Stop();
        reader_.reset();
        Log("Reader thread stopped", Level::DEBUG);
    } catch (const std::exception& error) {
        Log(std::string("Reader thread ended: ") + error.what(), Level::ERROR);
    } catch (...) {
        Log("Reader thread ended: unknown exception", Level::ERROR);
    }
}

void DIPN532::ReaderStep(ReaderInterface::ReaderInterface& reader)
{
    switch (loopState_.load()) {
    case ReaderLoopState::Start:
        loopState_ = ReaderLoopState::Search;
        reader.Start();
        break;
    case ReaderLoopState::Search:
        if (Pause(settings_.selectTargetLoopDelayMs)) {
            reader.SearchTargets();
        }
        break;
    case ReaderLoopState::AfterRead:
        if (Pause(settings_.afterSuccessReadDelayMs)) {
            loopState_ = ReaderLoopState::Search;
            reader.SearchTargets();
        }
        break;
    case ReaderLoopState::Error:
        reader.Stop();
        if (Pause(settings_.retryAfterErrorLoopDelayMs)) {
            loopState_ = ReaderLoopState::Start;
        }
        break;
    default:
        loopState_ = ReaderLoopState::Start;
        reader.Stop();
        break;
    }
}

void DIPN532::ReaderInterfaceReadCallback(const std::vector<std::uint8_t>& bytes)
{
    // Tag identifiers are personal data and the log ring keeps what it gets:
    // the identifier goes out at DEBUG only.
    Log(FormatBinaryData("ReaderInterfaceReadCallback UID", bytes), Level::DEBUG);
    Device report;
    {
        std::lock_guard<std::mutex> guard(deviceMutex_);
        device_.SetState("uid", bytes, "");
        report = device_;
    }
    report.SetValidity(kDeviceValidity);
    SendDeviceReport(report);
    loopState_ = ReaderLoopState::AfterRead;
}

void DIPN532::ReaderInterfaceErrorCallback()
{
    Log("Reader interface error", Level::ERROR);
    loopState_ = ReaderLoopState::Error;
}

}  // namespace PN532
}  // namespace DeviceInterfaces
}  // namespace Tarnweld
