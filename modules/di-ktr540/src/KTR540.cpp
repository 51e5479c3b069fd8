#include "tarnweld/ktr540/KTR540.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <thread>

#include "tarnweld/base/Exception.h"
#include "tarnweld/ktr540/ktr540.h"

namespace Tarnweld {
namespace DeviceInterfaces {
namespace KTR540 {

namespace {

using Log::LogLevel;

constexpr const char* kSource = "KTR540";
constexpr std::chrono::milliseconds kTurn{10};
constexpr std::chrono::milliseconds kFirstReopenDelay{1000};
constexpr std::chrono::milliseconds kLongestReopenDelay{5000};
// Dropped frames are logged at most once in this period.
constexpr std::chrono::seconds kDropReportPeriod{10};

std::string HexByte(std::uint8_t value, bool upper)
{
    char text[3];
    std::snprintf(text, sizeof text, upper ? "%02X" : "%02x", value);
    return text;
}

// Runs on the driver's reader thread: the frame's data is freed when this
// returns, so it is copied into the queue.
void OnFrame(std::uint8_t id, const std::uint8_t* data, std::uint8_t length, void* userData)
{
    SKTR540Message message;
    message.id = id;
    // A frame without data arrives as a null pointer and is queued with an empty vector, which the
    // length checks in Dispatch() then deal with.
    if (data != nullptr) {
        message.data.assign(data, data + length);
    }
    static_cast<KTR540*>(userData)->PushResponseToQueue(message);
}

// Appends the high byte first, whatever the host's byte order: 1000 (0x03E8) becomes 03 E8.
// ReadUint16() is the inverse.
void AppendUint16(std::vector<std::uint8_t>& bytes, std::uint16_t value)
{
    bytes.push_back(static_cast<std::uint8_t>(value >> 8));
    bytes.push_back(static_cast<std::uint8_t>(value & 0xFF));
}

// The caller must have checked that at + 1 is inside the vector, since operator[] does no range
// check. Dispatch() does so through HasMinimumLength().
std::uint16_t ReadUint16(const std::vector<std::uint8_t>& bytes, std::size_t at)
{
    return static_cast<std::uint16_t>((bytes[at] << 8) | bytes[at + 1]);
}

}  // namespace

KTR540::KTR540() : Thread("KTR540"), Log::LogClientProxy("KTR540") {}

KTR540::~KTR540()
{
    // An exception leaving a destructor would end the process, so a failed stop is only printed.
    try {
        if (libraryStarted_) {
            ResetModule();
        }
        // ResetModule() only queues its commands. The pause leaves the engine thread about ten
        // turns to send them before it is cancelled.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (threadStarted_) {
            StopModule();
        }
    } catch (const std::exception& error) {
        std::cerr << error.what() << std::endl;
    }
    // The reader thread may still run when the engine thread ended by
    // itself, and a port opened by ReadConfig may never have been started.
    if (libraryStarted_) {
        ktr540_stop();
    }
    if (portOpened_) {
        ktr540_cleanup();
    }
    // The driver holds a raw pointer to this object and passes it to OnFrame(); both are cleared
    // before the object goes away.
    ktr540_on_frame_callback_set(nullptr);
    ktr540_set_userdata(nullptr);
}

void KTR540::ReadConfig(const Config& config)
{
    configuration_ = config;
    port_ = "/dev/ttyUSB3";
    if (configuration_.HasSection("uart")) {
        const rapidjson::Value& uart = configuration_.GetEntry("uart");
        if (uart.IsObject() && uart.HasMember("port") && uart["port"].IsString()) {
            port_ = uart["port"].GetString();
            if (port_.empty()) {
                throw Exception(kSource, "Empty 'port' entry in config.");
            }
        }
    }
    if (ktr540_init(port_.c_str()) != 0) {
        // Not the end of the engine: a port that is absent now (an adapter
        // plugged in later) is opened once it appears, like a lost one.
        struct stat status {};
        const std::string reason =
            ::stat(port_.c_str(), &status) != 0 ? std::string(std::strerror(errno)) : std::string("not usable");
        Log("Failed to init port: " + port_ + " (" + reason + "); opening it once it appears.", LogLevel::ERROR);
        portOpened_ = false;
        portMissing_ = true;
        return;
    }
    portOpened_ = true;
    portMissing_ = false;
}

// Used for the first start and for every reopening. The user data and callback are set before the
// driver starts, because its reader thread may deliver a frame at once and OnFrame() needs a valid
// object pointer.
bool KTR540::StartLibrary()
{
    ktr540_set_userdata(this);
    ktr540_on_frame_callback_set(OnFrame);
    return ktr540_start() == 0;
}

void KTR540::StartModule()
{
    if (portMissing_) {
        portLost_ = true;
        reopenDelay_ = kFirstReopenDelay;
        nextReopen_ = std::chrono::steady_clock::now();
        StartThread();
        WaitForThreadStart();
        threadStarted_ = true;
        return;
    }
    if (!StartLibrary()) {
        throw Exception(kSource, "Failed to start event loop thread.");
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    libraryStarted_ = true;
    StartThread();
    WaitForThreadStart();
    threadStarted_ = true;
}

// Stops the engine thread before the driver, since engine turns call into the driver. May be
// called twice: each half runs only if its flag is still set.
void KTR540::StopModule()
{
    if (threadStarted_) {
        CancelThread();
        threadStarted_ = false;
    }
    if (libraryStarted_) {
        const int stopped = ktr540_stop();
        ktr540_cleanup();
        // Cleared before the exception is thrown, so that the destructor, which catches it, does
        // not stop the driver a second time.
        libraryStarted_ = false;
        if (stopped != 0) {
            throw Exception(kSource, "Failed to stop event loop thread.");
        }
    }
}

void KTR540::InitializeModule()
{
    SendCommandGetVersion();
}

// The two sections exclude each other: with both present, the observer one wins. With neither, the
// module is left without a role and only a warning is logged.
void KTR540::SetupModuleWorkMode()
{
    if (configuration_.HasSection("observer")) {
        SetupModuleAsObserver();
    } else if (configuration_.HasSection("broadcaster")) {
        SetupModuleAsBroadcaster();
    } else {
        Log("No valid work mode section in config.", LogLevel::WARN);
    }
}

// Queues the reset and returns without waiting for it. For an observer, discovery, filters and
// subscriptions are undone first; the queue keeps its order, so those commands go out ahead of the
// reset.
void KTR540::ResetModule()
{
    if (workMode_ == Protocol::WORK_MODE_OBSERVER) {
        SendCommandStopDiscovery();
        SendCommandClearScanFilters();
        SendCommandUnsubscribeNotifications();
    }
    SendCommandReset();
}

void KTR540::HandleDeviceCommands(const Device& device)
{
    for (const auto& entry : device.Commands()) {
        const std::string& name = entry.first;
        // At most nine digits are accepted, so the largest value, 999999999, fits an unsigned long
        // and std::stoul below cannot throw. Signs, spaces and hexadecimal prefixes fail the digit
        // test.
        const bool decimal =
            !name.empty() && name.size() <= 9 && name.find_first_not_of("0123456789") == std::string::npos;
        if (!decimal) {
            Log("Skipping external command '" + name + "': its name is not a decimal command id.", LogLevel::ERROR);
            continue;
        }
        if (entry.second.Type() != DeviceProperty::BYTES || !entry.second.IsValid()) {
            Log("Skipping external command '" + name + "': its value is not bytes.", LogLevel::ERROR);
            continue;
        }
        Bytes data;
        try {
            data = entry.second.GetProperty<Bytes>();
        } catch (const std::exception& error) {
            Log("Skipping external command '" + name + "': " + error.what(), LogLevel::ERROR);
            continue;
        }
        if (data.size() > KTR540_MAX_COMMAND_DATA) {
            Log("Skipping external command '" + name + "': " + std::to_string(data.size()) + " bytes, at most " +
                    std::to_string(KTR540_MAX_COMMAND_DATA) + " fit a command.",
                LogLevel::ERROR);
            continue;
        }
        // The name is read as decimal but logged in hexadecimal: a property named "177" queues
        // command 0xB1.
        const auto id = static_cast<std::uint8_t>(std::stoul(name) & 0xFF);
        Log("Queueing external command with id:\t0x" + HexByte(id, true), LogLevel::DEBUG);
        QueueCommand(id, std::move(data));
    }
}

void KTR540::RegisterOnDeviceDiscoveredCallback(TDeviceDiscoveredCallback callback)
{
    onDeviceDiscovered_ = std::move(callback);
}
void KTR540::RegisterOnVersionCallback(TVersionCallback callback)
{
    onVersion_ = std::move(callback);
}
void KTR540::RegisterOnBootloaderReady(TBootloaderReadyCallback callback)
{
    onBootloaderReady_ = std::move(callback);
}
// This callback is optional: OnResponseStatus() tests it before the call and stays silent when it
// is empty. The one for set characteristic values is treated alike, while the remaining callbacks
// cause an ERROR line when they are missing.
void KTR540::RegisterOnResponseStatusCallback(TResponseStatusCallback callback)
{
    onResponseStatus_ = std::move(callback);
}
void KTR540::RegisterOnCharacteristicReadCallback(TCharacteristicReadCallback callback)
{
    onCharacteristicRead_ = std::move(callback);
}
void KTR540::RegisterOnCharacteristicWriteCallback(TCharacteristicWriteCallback callback)
{
    onCharacteristicWrite_ = std::move(callback);
}
void KTR540::RegisterOnSetCharacteristicValueCallback(TSetCharacteristicValueCallback callback)
{
    onSetCharacteristicValue_ = std::move(callback);
}
void KTR540::RegisterOnSubscribeForNotificationCallback(TSubscriptionCallback callback)
{
    onSubscription_ = std::move(callback);
}
void KTR540::RegisterOnResponseFromModuleCallback(TResponseFromModuleCallback callback)
{
    onResponseFromModule_ = std::move(callback);
}

// --- commands ---------------------------------------------------------------

void KTR540::QueueCommand(std::uint8_t id, Bytes data)
{
    SKTR540Message message;
    message.id = id;
    message.data = std::move(data);
    std::lock_guard<std::mutex> guard(queueMutex_);
    commands_.push_back(std::move(message));
}

void KTR540::SendCommandGetVersion()
{
    QueueCommand(Protocol::COMMAND_GET_VERSION);
}
void KTR540::SendCommandStartDiscovery()
{
    QueueCommand(Protocol::COMMAND_START_DISCOVERY);
}
void KTR540::SendCommandStopDiscovery()
{
    QueueCommand(Protocol::COMMAND_STOP_DISCOVERY);
}

void KTR540::SendCommandSetCharacteristicValue(const Bytes& address, const std::string& serviceUuid,
                                               const std::string& characteristicUuid, const Bytes& value)
{
    // The address goes out in reverse byte order, followed by a two-byte length that covers both
    // 16-byte UUIDs and the value, but not the address. A 4-byte value gives 36, sent as 00 24.
    Bytes data(address.rbegin(), address.rend());
    AppendUint16(data, static_cast<std::uint16_t>(32 + value.size()));
    // A malformed UUID throws here, before QueueCommand(), so no partial command reaches the
    // queue.
    const Bytes service = ConvertUuidString(serviceUuid);
    const Bytes characteristic = ConvertUuidString(characteristicUuid);
    data.insert(data.end(), service.begin(), service.end());
    data.insert(data.end(), characteristic.begin(), characteristic.end());
    data.insert(data.end(), value.begin(), value.end());
    QueueCommand(Protocol::COMMAND_SET_CHARACTERISTIC_VALUE, std::move(data));
}

void KTR540::SendCommandSetScanParameters(const KTR540ScanParameters& parameters)
{
    Bytes data;
    AppendUint16(data, parameters.window);
    AppendUint16(data, parameters.interval);
    QueueCommand(Protocol::COMMAND_SET_SCAN_PARAMETERS, std::move(data));
}

// Builds a count byte followed by one record per filter. Each record's length byte counts the type
// as well as the mask: a single filter of type 9 with mask 01 02 becomes 01 03 09 01 02.
void KTR540::SendCommandSetScanFilter(const std::vector<KTR540ScanFilter>& filters)
{
    Bytes data = {static_cast<std::uint8_t>(filters.size())};
    for (const auto& filter : filters) {
        data.push_back(static_cast<std::uint8_t>(filter.mask.size() + 1));
        data.push_back(filter.type);
        data.insert(data.end(), filter.mask.begin(), filter.mask.end());
    }
    QueueCommand(Protocol::COMMAND_SET_SCAN_FILTER, std::move(data));
}

void KTR540::SendCommandClearScanFilters()
{
    QueueCommand(Protocol::COMMAND_CLEAR_SCAN_FILTERS);
}
void KTR540::SendCommandReset()
{
    QueueCommand(Protocol::COMMAND_RESET);
}

void KTR540::SendCommandSubscribeForNotification(const Bytes& address, const std::string& serviceUuid,
                                                 const std::string& characteristicUuid)
{
    Bytes data(address.rbegin(), address.rend());
    // Same layout as for setting a value, but with no value bytes, so the length is just the two
    // UUIDs of 16 bytes.
    AppendUint16(data, 32);
    const Bytes service = ConvertUuidString(serviceUuid);
    const Bytes characteristic = ConvertUuidString(characteristicUuid);
    data.insert(data.end(), service.begin(), service.end());
    data.insert(data.end(), characteristic.begin(), characteristic.end());
    QueueCommand(Protocol::COMMAND_SUBSCRIBE_FOR_NOTIFICATION, std::move(data));
}

void KTR540::SendCommandUnsubscribeNotifications()
{
    QueueCommand(Protocol::COMMAND_UNSUBSCRIBE_NOTIFICATIONS);
}
void KTR540::SendCommandBootloaderLoadCurrentApp()
{
    QueueCommand(Protocol::COMMAND_BOOTLOADER_LOAD_CURRENT_APP);
}
void KTR540::SendCommandChangeRoleObserver()
{
    QueueCommand(Protocol::COMMAND_CHANGE_ROLE_OBSERVER);
}
void KTR540::SendCommandChangeRoleBroadcaster()
{
    QueueCommand(Protocol::COMMAND_CHANGE_ROLE_BROADCASTER);
}
void KTR540::SendCommandSetAdvertisingContent(const Bytes& content)
{
    QueueCommand(Protocol::COMMAND_SET_ADVERTISING_CONTENT, content);
}
void KTR540::SendCommandReadCharacteristicResponse(const Bytes& value)
{
    QueueCommand(Protocol::COMMAND_READ_CHARACTERISTIC_RESPONSE, value);
}
void KTR540::SendComandSetBluetoothAddress(const Bytes& address)
{
    QueueCommand(Protocol::COMMAND_SET_BLUETOOTH_ADDRESS, address);
}
void KTR540::SendCommandSetTXPower(std::uint8_t power)
{
    txPower_ = power;
    QueueCommand(Protocol::COMMAND_SET_TX_POWER, {power});
}
void KTR540::SendCommandSetAdvertisingInterval(std::uint16_t interval)
{
    advertisingInterval_ = interval;
    Bytes data;
    AppendUint16(data, interval);
    QueueCommand(Protocol::COMMAND_SET_ADVERTISING_INTERVAL, std::move(data));
}
void KTR540::SendCommandSetModuleConnectable(bool connectable)
{
    QueueCommand(Protocol::COMMAND_SET_MODULE_CONNECTABLE, {static_cast<std::uint8_t>(connectable ? 1 : 0)});
}

void KTR540::PushResponseToQueue(const SKTR540Message& message)
{
    std::lock_guard<std::mutex> guard(queueMutex_);
    if (MakeRoomForResponse(message)) {
        responses_.push_back(message);
    }
}

bool KTR540::MakeRoomForResponse(const SKTR540Message& incoming)
{
    if (responses_.size() < responseLimit_) {
        return true;
    }
    const auto isReport = [](const SKTR540Message& frame) { return frame.id == Protocol::RESPONSE_DEVICE_DISCOVERED; };
    // Reports are the bulk of the traffic and the next advertisement repeats
    // them; the oldest one goes first.
    const auto report = std::find_if(responses_.begin(), responses_.end(), isReport);
    if (report != responses_.end()) {
        responses_.erase(report);
        ++droppedReports_;
        return true;
    }
    if (isReport(incoming)) {
        ++droppedReports_;
        return false;
    }
    // Only answers and requests are queued: they stay up to the hard bound,
    // which an engine that drains the queue every turn never meets.
    if (responses_.size() < responseLimit_ * kHardResponseFactor) {
        return true;
    }
    const auto isStatus = [](const SKTR540Message& frame) { return frame.id == Protocol::RESPONSE_STATUS; };
    const auto other = std::find_if_not(responses_.begin(), responses_.end(), isStatus);
    ++droppedOthers_;
    if (other != responses_.end()) {
        responses_.erase(other);
        return true;
    }
    if (!isStatus(incoming)) {
        return false;
    }
    responses_.pop_front();
    return true;
}

void KTR540::SetResponseQueueLimit(std::size_t limit)
{
    std::lock_guard<std::mutex> guard(queueMutex_);
    responseLimit_ = std::max<std::size_t>(limit, 1);
}

std::vector<SKTR540Message> KTR540::QueuedResponses() const
{
    std::lock_guard<std::mutex> guard(queueMutex_);
    return {responses_.begin(), responses_.end()};
}

void KTR540::ReportDroppedResponses()
{
    const auto now = std::chrono::steady_clock::now();
    if (lastDropReport_ != std::chrono::steady_clock::time_point() && now - lastDropReport_ < kDropReportPeriod) {
        return;
    }
    std::size_t reports = 0;
    std::size_t others = 0;
    std::size_t limit = 0;
    {
        std::lock_guard<std::mutex> guard(queueMutex_);
        std::swap(reports, droppedReports_);
        std::swap(others, droppedOthers_);
        limit = responseLimit_;
    }
    if (reports == 0 && others == 0) {
        return;
    }
    lastDropReport_ = now;
    if (reports > 0) {
        Log(std::to_string(reports) + " discovery report(s) dropped: the response queue was full (" +
                std::to_string(limit) + " frames).",
            LogLevel::WARN);
    }
    if (others > 0) {
        Log(std::to_string(others) + " frame(s) other than discovery reports dropped: the response queue held " +
                std::to_string(limit * kHardResponseFactor) + " of them.",
            LogLevel::ERROR);
    }
}

// Never waits: with an empty queue it returns false and leaves the message untouched.
bool KTR540::PopResponseFromQueue(SKTR540Message& message)
{
    std::lock_guard<std::mutex> guard(queueMutex_);
    if (responses_.empty()) {
        return false;
    }
    message = std::move(responses_.front());
    responses_.pop_front();
    return true;
}

std::vector<SKTR540Message> KTR540::PendingCommands() const
{
    std::lock_guard<std::mutex> guard(queueMutex_);
    return {commands_.begin(), commands_.end()};
}

KTR540::Bytes KTR540::ConvertUuidString(const std::string& uuid)
{
    // Hyphens are not hexadecimal digits, so the usual dashed spelling of a UUID is rejected and
    // must be stripped by the caller.
    if (uuid.size() > 32 || uuid.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
        throw Exception(kSource, "Invalid UUID: " + uuid);
    }
    // Short UUIDs are filled up to full length: "180D" becomes 28 zeros and "180D", whose last
    // group yields 0D 18 after fourteen zero bytes.
    const std::string padded = std::string(32 - uuid.size(), '0') + uuid;
    Bytes bytes;
    for (std::size_t group = 0; group < 32; group += 4) {
        bytes.push_back(static_cast<std::uint8_t>(std::stoul(padded.substr(group + 2, 2), nullptr, 16)));
        bytes.push_back(static_cast<std::uint8_t>(std::stoul(padded.substr(group, 2), nullptr, 16)));
    }
    return bytes;
}

// --- engine thread ------------------------------------------------------------

void KTR540::ThreadMain()
{
    SignalThreadStarted();
    while (IsThreadAlive()) {
        if (CheckPort()) {
            HandleCommandQueue();
            HandleResponseQueue();
        }
        ReportDroppedResponses();
        std::this_thread::sleep_for(kTurn);
    }
}

// Detects a lost port in two ways: its device file has vanished, or the driver's reader loop has
// ended. The loss is handled once, in the turn that finds it; later turns only wait for the next
// reopening time and report whether it worked.
bool KTR540::CheckPort()
{
    if (portLost_) {
        if (std::chrono::steady_clock::now() >= nextReopen_) {
            ReopenPort();
        }
        return !portLost_;
    }
    struct stat status {};
    const bool gone = ::stat(port_.c_str(), &status) != 0;
    // Saved at once, because later library calls may overwrite errno. It is used only when stat()
    // failed.
    const int statError = errno;
    const bool readerEnded = libraryStarted_ && ktr540_is_event_loop_started() == 0;
    if (!gone && !readerEnded) {
        return true;
    }
    const std::string reason = gone ? std::string(std::strerror(statError)) : std::string();
    discovering_ = false;
    // The answer to a command in flight will not come any more; left set, this flag would keep
    // HandleCommandQueue() from sending after the port returns.
    inFlight_ = false;
    sendFailing_ = false;
    if (libraryStarted_) {
        // The driver is stopped before the queues are cleared; otherwise its reader thread could
        // push old frames into the emptied queue.
        ktr540_stop();
        ktr540_cleanup();
        libraryStarted_ = false;
    }
    {
        // Whatever was queued was meant for the module as it was; it starts
        // over from its boot loader.
        std::lock_guard<std::mutex> guard(queueMutex_);
        commands_.clear();
        responses_.clear();
    }
    // Logged once; the port is then reopened quietly until it comes back,
    // rather than ending the engine (and with it every report) for good.
    if (gone) {
        Log("port validation failed for '" + port_ + "': " + reason, LogLevel::ERROR);
    } else {
        Log("reading from port '" + port_ + "' failed.", LogLevel::ERROR);
    }
    Log("Port lost; reopening it until it returns.", LogLevel::ERROR);
    portLost_ = true;
    reopenDelay_ = kFirstReopenDelay;
    // The steady clock keeps the back-off right when the system time is changed.
    nextReopen_ = std::chrono::steady_clock::now() + reopenDelay_;
    return false;
}

void KTR540::ReopenPort()
{
    struct stat status {};
    if (::stat(port_.c_str(), &status) == 0 && ktr540_init(port_.c_str()) == 0) {
        if (StartLibrary()) {
            libraryStarted_ = true;
            portLost_ = false;
            Log("Port '" + port_ + (portMissing_ ? "' opened." : "' reopened."), LogLevel::INFO);
            portMissing_ = false;
            return;
        }
        ktr540_cleanup();
    }
    reopenDelay_ = std::min(reopenDelay_ * 2, kLongestReopenDelay);
    nextReopen_ = std::chrono::steady_clock::now() + reopenDelay_;
}

void KTR540::HandleCommandDeadline()
{
    std::string message;
    LogLevel::ELogLevel level = LogLevel::WARN;
    {
        std::lock_guard<std::mutex> guard(queueMutex_);
        if (commands_.empty()) {
            inFlight_ = false;
            return;
        }
        SKTR540Message& first = commands_.front();
        const std::string what = "Command 0x" + HexByte(first.id, true) + " unanswered within " +
                                 std::to_string(kCommandDeadline.count()) + " ms";
        if (++first.unanswered >= Protocol::kMaxUnansweredSends) {
            message = what + " after " + std::to_string(first.unanswered) + " sends; dropped.";
            level = LogLevel::ERROR;
            commands_.pop_front();
        } else {
            message = what + "; sending it again.";
        }
    }
    Log(message, level);
    inFlight_ = false;
}

void KTR540::HandleCommandQueue()
{
    if (inFlight_ && std::chrono::steady_clock::now() - sentAt_ >= kCommandDeadline) {
        HandleCommandDeadline();
    }
    if (inFlight_) {
        return;
    }
    SKTR540Message command;
    {
        std::lock_guard<std::mutex> guard(queueMutex_);
        if (commands_.empty()) {
            return;
        }
        command = commands_.front();
    }
    Log("Sending command with id:\t0x" + HexByte(command.id, true), LogLevel::DEBUG);
    const int result =
        ktr540_send_command(command.id, command.data.data(), static_cast<std::uint16_t>(command.data.size()));
    if (result == KTR540_ERROR_COMMAND_TOO_LONG) {
        Log("Command too long, discarding! id: " + std::to_string(command.id), LogLevel::ERROR);
        std::lock_guard<std::mutex> guard(queueMutex_);
        commands_.pop_front();
        return;
    }
    if (result != 0) {
        // Tried again every turn; one line per command, not one per turn.
        if (!sendFailing_) {
            Log("Sending command failed! command id:\t" + std::to_string(command.id), LogLevel::ERROR);
        }
        sendFailing_ = true;
        return;
    }
    sendFailing_ = false;
    inFlight_ = true;
    sentAt_ = std::chrono::steady_clock::now();
}

void KTR540::HandleResponseQueue()
{
    // Every frame received since the last turn: the line carries far more
    // than one frame per turn.
    std::deque<SKTR540Message> frames;
    {
        std::lock_guard<std::mutex> guard(queueMutex_);
        frames.swap(responses_);
    }
    for (const auto& frame : frames) {
        Log("Received response with id:\t0x" + HexByte(frame.id, true), LogLevel::DEBUG);
        try {
            Dispatch(frame);
        } catch (const std::exception& error) {
            Log(std::string("Handling response failed: ") + error.what(), LogLevel::ERROR);
        }
    }
}

// Must be called before a handler's arguments are read from the frame, since those reads are
// unchecked. A frame that is too short is logged and dropped, and inFlight_ stays as it is.
bool KTR540::HasMinimumLength(const SKTR540Message& frame, std::size_t minimum)
{
    if (frame.data.size() >= minimum) {
        return true;
    }
    Log("Response with id 0x" + HexByte(frame.id, true) + " too short: " + std::to_string(frame.data.size()) +
            " bytes, at least " + std::to_string(minimum) + " expected. Dropped.",
        LogLevel::ERROR);
    return false;
}

void KTR540::Dispatch(const SKTR540Message& frame)
{
    const Bytes& data = frame.data;
    switch (frame.id) {
    case Protocol::RESPONSE_STATUS:
        if (HasMinimumLength(frame, 2)) {
            OnResponseStatus(data[0], data[1]);
        }
        return;
    case Protocol::RESPONSE_VERSION:
        if (HasMinimumLength(frame, 4)) {
            OnResponseVersion(ReadUint16(data, 0), ReadUint16(data, 2));
        }
        return;
    case Protocol::RESPONSE_DEVICE_DISCOVERED:
        // Checks its length itself, because the minimum depends on the protocol version the module
        // reported.
        OnDeviceDiscovered(data);
        return;
    case Protocol::RESPONSE_MODULE_STARTED:
        OnModuleStarted();
        return;
    case Protocol::RESPONSE_HANDLE:
        if (HasMinimumLength(frame, 2)) {
            OnHandle(ReadUint16(data, 0));
        }
        return;
    case Protocol::RESPONSE_READ_CHARACTERISTIC:
        OnReadCharacterisitc(data);
        return;
    case Protocol::RESPONSE_BOOTLOADER_READY:
        if (HasMinimumLength(frame, 2)) {
            OnBootloaderReady(data[0], data[1]);
        }
        return;
    case Protocol::RESPONSE_REQUEST_READ_CHARACTERISTIC:
        OnRequestReadCharacteristic(data);
        return;
    case Protocol::RESPONSE_REQUEST_WRITE_CHARACTERISTIC:
        if (HasMinimumLength(frame, 1)) {
            // The first byte is the handle and the rest is the value, so a one-byte frame is a
            // write of an empty value.
            OnRequestWriteCharacteristic(data[0], Bytes(data.begin() + 1, data.end()));
        }
        return;
    case Protocol::RESPONSE_TIMEOUT:
        OnTimeout();
        return;
    default:
        Log("Invalid response id received: " + std::to_string(frame.id), LogLevel::ERROR);
    }
}

// Relies on an empty std::function throwing std::bad_function_call when called. Other exceptions
// pass through to HandleResponseQueue().
template <typename Callback, typename... Arguments>
void KTR540::Invoke(const Callback& callback, const std::string& missing, Arguments&&... arguments)
{
    try {
        callback(std::forward<Arguments>(arguments)...);
    } catch (const std::bad_function_call& error) {
        Log(missing + error.what(), LogLevel::ERROR);
    }
}

void KTR540::OnResponseStatus(std::uint8_t command, std::uint8_t status)
{
    std::string message;
    LogLevel::ELogLevel level = LogLevel::ERROR;
    bool queueEmpty = false;
    bool ignored = false;
    {
        std::lock_guard<std::mutex> guard(queueMutex_);
        queueEmpty = commands_.empty();
        if (queueEmpty) {
            message = "command queue is empty.";
            level = LogLevel::WARN;
        } else if (command != 0 && command != commands_.front().id) {
            // The late answer to a command given up after its deadline.
            message = "Status for command 0x" + HexByte(command, true) + " while 0x" +
                      HexByte(commands_.front().id, true) + " is in flight; ignored.";
            level = LogLevel::WARN;
            ignored = true;
        } else {
            SKTR540Message& first = commands_.front();
            if (status == Protocol::STATUS_SUCCESS) {
                if (first.id == Protocol::COMMAND_START_DISCOVERY) {
                    discovering_ = true;
                } else if (first.id == Protocol::COMMAND_STOP_DISCOVERY) {
                    discovering_ = false;
                }
                commands_.pop_front();
            } else if (status == Protocol::STATUS_INVALID_COMMAND) {
                message = "invalid command sent! DISCARDING! id: " + std::to_string(first.id);
                commands_.pop_front();
            } else if (Protocol::IsSendAgainStatus(status)) {
                if (++first.retries >= Protocol::kMaxSends) {
                    message = "command send failed! DISCARDING! id: " + std::to_string(first.id);
                    commands_.pop_front();
                }
            } else if (command != 0) {
                char hex[8];
                std::snprintf(hex, sizeof hex, "%x", static_cast<unsigned>(status));
                message = "Error returned for command of id 0x" + HexByte(command, false) + ". Status: 0x" + hex +
                          ". Removing command from queue.";
                level = LogLevel::WARN;
                commands_.pop_front();
            } else {
                message = "Response status: " + HexByte(status, false);
                level = LogLevel::WARN;
            }
        }
    }
    if (!message.empty()) {
        Log(message, level);
    }
    if (!queueEmpty && !ignored) {
        inFlight_ = false;
        if (onResponseStatus_) {
            onResponseStatus_(command, status);
        }
    }
}

// The version frame itself is the answer to the version request, so it removes the front command
// just as a status would. With an empty queue nothing was asked, and the stored versions stay
// unchanged.
void KTR540::OnResponseVersion(std::uint16_t protocol, std::uint16_t firmware)
{
    bool queueEmpty = false;
    {
        std::lock_guard<std::mutex> guard(queueMutex_);
        queueEmpty = commands_.empty();
        if (!queueEmpty) {
            commands_.pop_front();
        }
    }
    if (queueEmpty) {
        Log("command queue is empty.", LogLevel::WARN);
        return;
    }
    protocolVersion_ = protocol;
    firmwareVersion_ = firmware;
    inFlight_ = false;
    Invoke(onVersion_, "Callback for reporting protocol and firmware version not registered: ", protocol, firmware);
}

void KTR540::OnDeviceDiscovered(const Bytes& data)
{
    // Reports count only between a confirmed start and a confirmed stop of discovery; others are
    // dropped without a log line.
    if (!discovering_) {
        return;
    }
    // Above protocol version 5, a signal-strength byte sits between the six address bytes and the
    // advertising data, which then starts at 7 instead of 6. Until a version has been received the
    // value is 0, so the shorter layout applies.
    const bool withRssi = protocolVersion_ > 5;
    const std::size_t dataStart = withRssi ? 7 : 6;
    if (data.size() < dataStart) {
        Log("Response with id 0x06 too short: " + std::to_string(data.size()) + " bytes, at least " +
                std::to_string(dataStart) + " expected. Dropped.",
            LogLevel::ERROR);
        return;
    }
    std::string address = "0x";
    for (std::size_t index = 0; index < 6; ++index) {
        address += HexByte(data[index], true);
    }
    // The byte is a signed number: 0xB0 means -80. Frames without it get -1, which passes any
    // negative minimum.
    const std::int8_t rssi = withRssi ? static_cast<std::int8_t>(data[6]) : std::int8_t(-1);
    const std::int8_t minimum = minimumRssi_;
    // With a minimum of -80, a device at -90 is dropped and one at -80 is kept.
    if (minimum != 0 && rssi < minimum) {
        return;
    }
    Log("Device discovered:\t" + address + " [ " + std::to_string(rssi) + " ]", LogLevel::DEBUG);
    Invoke(onDeviceDiscovered_, "Callback for device discovery not registered: ", address, rssi,
           Bytes(data.begin() + static_cast<std::ptrdiff_t>(dataStart), data.end()));
}

void KTR540::OnModuleStarted()
{
    Log("Module started.", LogLevel::INFO);
    inFlight_ = false;
}

// The frame does not say what it answers, so the front command tells the two cases apart; with
// another command or an empty queue it is ignored. The command is not removed here.
void KTR540::OnHandle(std::uint16_t handle)
{
    std::uint8_t first = 0;
    {
        std::lock_guard<std::mutex> guard(queueMutex_);
        if (commands_.empty()) {
            first = 0;
        } else {
            first = commands_.front().id;
        }
    }
    if (first == Protocol::COMMAND_SET_CHARACTERISTIC_VALUE) {
        Log("Characteristic set for handle id: " + std::to_string(handle), LogLevel::INFO);
        if (onSetCharacteristicValue_) {
            onSetCharacteristicValue_(handle);
        }
    } else if (first == Protocol::COMMAND_SUBSCRIBE_FOR_NOTIFICATION) {
        Log("successfully suscribed to notification.", LogLevel::INFO);
        Invoke(onSubscription_, "Callback for subscription notification not registered: ", handle);
    }
}

void KTR540::OnReadCharacterisitc(const Bytes& data)
{
    Invoke(onResponseFromModule_, "Callback for module response not registered: ", data);
}

void KTR540::OnRequestWriteCharacteristic(std::uint8_t handle, const Bytes& data)
{
    Invoke(onCharacteristicWrite_, "Callback for characteristic write not registered: ", handle, data);
}

void KTR540::OnRequestReadCharacteristic(const Bytes& data)
{
    try {
        // The peer's request is answered through the normal queue, behind commands already
        // waiting. Without a callback nothing is queued and the peer gets no answer from here.
        SendCommandReadCharacteristicResponse(onCharacteristicRead_(data));
    } catch (const std::bad_function_call& error) {
        Log(std::string("Callback for characteristic read not registered: ") + error.what(), LogLevel::ERROR);
    }
    inFlight_ = false;
}

void KTR540::OnBootloaderReady(std::uint8_t major, std::uint8_t minor)
{
    Invoke(onBootloaderReady_, "Callback for 'booloader ready' not registered: ", major, minor);
    inFlight_ = false;
    // The order matters and the queue preserves it: first the application is started from the boot
    // loader, then its version is requested, and then the configured role is set up.
    SendCommandBootloaderLoadCurrentApp();
    InitializeModule();
    SetupModuleWorkMode();
}

void KTR540::OnTimeout()
{
    Log("timeout occured.", LogLevel::ERROR);
    {
        std::lock_guard<std::mutex> guard(queueMutex_);
        // The front command is given up, not tried again, so a module that does not answer one
        // command cannot hold up the rest. A timeout with an empty queue changes nothing there.
        if (!commands_.empty()) {
            commands_.pop_front();
        }
    }
    inFlight_ = false;
}

}  // namespace KTR540
}  // namespace DeviceInterfaces
}  // namespace Tarnweld
