/*
 * Runs the reader as a hub device on two threads. The worker reads the settings, builds the loop,
 * starts the reader thread and then idles until the module stops; the reader thread creates the
 * reader, connects its callbacks and stays in the loop. A read goes from the reader's callback
 * through the loop's repeat filter into the device's states, and a copy of the device is sent as
 * the report. The settings and the loop are in place before the reader thread exists, so it uses
 * them without the mutex.
 */
#include "tarnweld/di-pn532/DIPN532.h"

#include <exception>
#include <sstream>

namespace Tarnweld {
namespace DeviceInterfaces {
namespace PN532 {

namespace {

using Level = Log::LogLevel;

constexpr int kWorkerLoopTimeoutMs = 1000;

// Two digits per byte, high half first, so 0x0A gives "0A" and leading zeros survive; no bytes
// give an empty text. The result holds neither ':' nor ';', which separate the parts of "reads".
std::string HexOf(const std::vector<std::uint8_t>& bytes)
{
    static const char* kDigits = "0123456789ABCDEF";
    std::string text;
    for (const auto byte : bytes) {
        text += kDigits[byte >> 4];
        text += kDigits[byte & 0x0F];
    }
    return text;
}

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
    // Commands change nothing on the reader; the device is only written to the log.
    std::ostringstream text;
    text << device;
    Log("Device commands received: " + text.str(), Level::INFO);
}

Device DIPN532::GetDevice() const
{
    // The returned copy is made before the guard unlocks.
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
    Log("Using 'retry_after_error_loop_delay_ms' " + std::to_string(settings_.retryAfterErrorLoopDelayMs), Level::INFO);

    // The loop keeps its own copy of the settings, so it must be built after ReadConfiguration().
    readerLoop_ = std::make_unique<ReaderLoop>(
        settings_, [this](const std::string& message, Level::ELogLevel level) { Log(message, level); });
    readerThread_ = std::thread([this] { ReaderThread(); });
    // The reader thread must end however the worker leaves, or the join in
    // the destructor of std::thread would end the process. Its pauses end at
    // once, so stopping the module never waits out a long delay.
    struct SReaderJoin {
        DIPN532& module;
        ~SReaderJoin()
        {
            module.readerLoop_->Stop();
            if (module.readerThread_.joinable()) {
                module.readerThread_.join();
            }
        }
    } join{*this};

    // The worker has no other work. The guard above is destroyed only at the end of the function,
    // so "stopped" is logged before the reader thread is joined.
    while (WorkerLoop(kWorkerLoopTimeoutMs)) {
    }
    Log("PN532 DI stopped", Level::INFO);
}

void DIPN532::ReaderThread()
{
    // An exception that left the thread's function would end the process.
    try {
        reader_ = std::make_shared<ReaderInterface::ReaderInterfaceLibnfc>(settings_.connectionString,
                                                                           settings_.applicationId);
        // Card UIDs and phone answers share this one path from here on.
        const auto read = [this](const std::vector<std::uint8_t>& bytes) { ReaderInterfaceReadCallback(bytes); };
        reader_->SetMifareCardCallback(read);
        reader_->SetMobileApplicationCallback(read);
        reader_->SetErrorCallback([this] { ReaderInterfaceErrorCallback(); });
        readerLoop_->Run(*reader_, [this] { return IsThreadAlive(); });
        reader_.reset();
        Log("Reader thread stopped", Level::DEBUG);
    } catch (const std::exception& error) {
        Log(std::string("Reader thread ended: ") + error.what(), Level::ERROR);
    } catch (...) {
        Log("Reader thread ended: unknown exception", Level::ERROR);
    }
}

void DIPN532::ReaderInterfaceReadCallback(const std::vector<std::uint8_t>& bytes)
{
    if (!readerLoop_->TakeRead(bytes)) {
        return;  // the same card, still on the reader
    }
    // Tag identifiers are personal data and the log ring keeps what it gets:
    // the identifier goes out at DEBUG only.
    Log(FormatBinaryData("ReaderInterfaceReadCallback UID", bytes), Level::DEBUG);
    Device report;
    {
        // The counter, the list and both states change under one lock, so GetDevice() cannot
        // return a uid whose entry is still missing from "reads".
        std::lock_guard<std::mutex> guard(deviceMutex_);
        device_.SetState("uid", bytes, "");
        // For example, the third read, of bytes 04 A2 at time 1000, becomes "3:1000:04A2".
        recentReads_.push_back(std::to_string(++reads_) + ":" + std::to_string(device_.GetTimeOfUpdate()) + ":" +
                               HexOf(bytes));
        // After the 17th read entry 1 is dropped and 2 to 17 remain; the numbers go on counting.
        while (recentReads_.size() > kRecentReads) {
            recentReads_.pop_front();
        }
        std::string reads;
        for (const auto& read : recentReads_) {
            reads += (reads.empty() ? "" : ";") + read;
        }
        device_.SetState("reads", reads, "");
        // Sending from a copy keeps the mutex free while the report goes out.
        report = device_;
    }
    report.SetValidity(kDeviceValidity);
    SendDeviceReport(report);
}

void DIPN532::ReaderInterfaceErrorCallback()
{
    Log("Reader interface error", Level::ERROR);
    // This runs inside the reader's own Start() or SearchTargets(), so it only marks the state and
    // leaves stopping and restarting to the loop.
    readerLoop_->SetState(ReaderLoopState::Error);
}

}  // namespace PN532
}  // namespace DeviceInterfaces
}  // namespace Tarnweld
