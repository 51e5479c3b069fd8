#include "tarnweld/tna/AppTNA.h"

#include <chrono>
#include <cmath>
#include <exception>
#include <regex>
#include <thread>
#include <vector>

#include "tarnweld/base/Exception.h"
#include "tarnweld/tna/StorageKey.h"

namespace Tarnweld {
namespace Applications {
namespace TNA {

namespace {

using Level = Log::LogLevel;
using Bytes = std::vector<std::uint8_t>;

constexpr int kWorkerPollMs = 1000;
constexpr auto kDisconnectPause = std::chrono::seconds(1);
constexpr auto kStatusPeriod = std::chrono::seconds(1);

}  // namespace

AppTNA::AppTNA() : AppBase("AppTNA") {}

// Stop() has to be called here and not be left to the base class: once ~AppBase runs, the members
// declared in AppTNA are destroyed and virtual calls no longer reach its overrides.
AppTNA::~AppTNA()
{
    // The worker uses the members of this class.
    Stop();
}

void AppTNA::Worker()
{
    ReadConfiguration();
    SetupMatchingPatterns();
    std::string storageKey;
    try {
        storageKey = ReadStorageKey(storageKeyFile_);
    } catch (const StorageKeyException& error) {
        // Nothing may be stored in the clear, and a punch that cannot be
        // stored cannot be kept safe: the module does not start.
        Log(NoPunchWithoutStorageKey(error.Reason()), Level::ERROR);
        return;
    }
    SetupTNAClient(storageKey);
    ConnectToTNAService();
    try {
        PublishStatus();
        while (WorkerLoop(kWorkerPollMs)) {
            PublishStatus();
        }
    } catch (...) {
        DisconnectFromTNAService();
        throw;
    }
    DisconnectFromTNAService();
}

// ---- configuration ----

namespace {

// The entry of the section, or nothing when the section or entry is missing.
const rapidjson::Value* FindEntry(const Config& config, const std::string& section, const std::string& key)
{
    // A missing section or entry arrives as an exception and leaves as a null pointer, which lets
    // callers tell "missing" from "wrong type". The pointer refers to the value inside the
    // configuration, not to a copy, so it must not be kept beyond the configuration's life.
    try {
        return &config.GetConfigEntry(section, key);
    } catch (const std::exception&) {
        return nullptr;
    }
}

}  // namespace

// Logs which of the two faults it was, then throws one common message for both; nothing in this
// class catches it, so the worker ends. An empty string counts as present and is returned: an
// empty host is only refused later, in SetupTNAClient.
std::string AppTNA::ReadRequiredString(const std::string& key, const std::string& wrongType, const std::string& missing)
{
    const rapidjson::Value* value = FindEntry(*this, kSection, key);
    if (value != nullptr && value->IsString()) {
        return std::string(value->GetString(), value->GetStringLength());
    }
    Log(value == nullptr ? missing : wrongType, Level::ERROR);
    throw Exception(GetName(), "Entry `" + key + "` not specified in config");
}

// The default is appended to either message, so both texts must end where a value can follow. Only
// a missing or non-string entry gives the default; an empty string is returned as it stands, and
// for led_name that means SetupLedName is not called.
std::string AppTNA::ReadOptionalString(const std::string& key, const std::string& defaultValue,
                                       const std::string& wrongType, const std::string& missing)
{
    const rapidjson::Value* value = FindEntry(*this, kSection, key);
    if (value == nullptr) {
        Log(missing + defaultValue, Level::ERROR);
        return defaultValue;
    }
    if (!value->IsString()) {
        Log(wrongType + defaultValue, Level::ERROR);
        return defaultValue;
    }
    // The length is passed along because a JSON string may contain a NUL character, at which a
    // plain C string would be cut off.
    return std::string(value->GetString(), value->GetStringLength());
}

// Unlike ReadOptionalString, this replaces an empty string by the default too. A missing or
// mistyped entry therefore logs two warnings: the reason first, then the default that is used.
std::string AppTNA::ReadEndpoint(const std::string& key, const std::string& defaultValue, const std::string& emptyText)
{
    std::string endpoint;
    const rapidjson::Value* value = FindEntry(*this, kSection, key);
    if (value == nullptr) {
        Log("Unable to determine '" + key + "' entry in configuration.", Level::WARN);
    } else if (!value->IsString()) {
        Log("Unable to determine service endpoint '" + key + "' - not a string. ", Level::WARN);
    } else {
        endpoint.assign(value->GetString(), value->GetStringLength());
    }
    if (endpoint.empty()) {
        Log(emptyText + defaultValue, Level::WARN);
        endpoint = defaultValue;
    }
    return endpoint;
}

// Members that are not assigned here keep the initial values from the class declaration, and those
// are the defaults that the messages print. A required entry that is missing throws at once, so
// the entries after it are not read.
void AppTNA::ReadConfiguration()
{
    ledName_ = ReadOptionalString("led_name", kDefaultLedName,
                                  "Led name given in configuration is not a string. Setting default: ",
                                  "Unable to determine led name. Setting default: ");
    secureBeaconId_ = ReadOptionalString("secure_beacon_id", kDefaultSecureBeaconId,
                                         "Secure beacon id given in configuration is not a string. Setting default: ",
                                         "Unable to determine secure beacon id. Setting default: ");
    gwDeviceId_ = ReadOptionalString("gw_device_id", kGatewayIdPattern,
                                     "Gateway device id given in configuration is not a string. Setting default: ",
                                     "Unable to determine gateway device id. Setting default: ");

    const rapidjson::Value* inverted = FindEntry(*this, kSection, "buzzer_inverted_logic");
    if (inverted == nullptr) {
        buzzerInvertedLogic_ = false;
        Log("Unable to buzzer inverted logic. Setting default: false", Level::ERROR);
    } else {
        // Anything but JSON true means false, without a message.
        buzzerInvertedLogic_ = inverted->IsTrue();
    }

    nfcReaderDeviceId_ =
        ReadRequiredString("nfc_reader_device_id", "NFC reader device id given in configuration is not a string.",
                           "Unable to determine NFC reader device id.");
    host_ = ReadRequiredString("host", "TNA service host given in configuration is not a string.",
                               "Unable to determine TNA service host.");
    sioEndpoint_ =
        ReadEndpoint("sio_api_endpoint", kDefaultSioEndpoint, "Socket.IO API endpoint empty. Defaulting to: ");
    restEndpoint_ = ReadEndpoint("rest_api_endpoint", kDefaultRestEndpoint, "REST API endpoint empty. Defaulting to: ");

    const rapidjson::Value* timeout = FindEntry(*this, kSection, "rest_api_timeout_s");
    if (timeout == nullptr) {
        Log("Unable to determine 'rest_api_timeout_s' entry in configuration.", Level::WARN);
    } else if (timeout->IsUint()) {
        // Zero is accepted. A value that is no unsigned integer, such as -1 or 2.5, leaves the
        // default of 20 in force; the INFO line that follows shows the value actually used.
        restTimeoutS_ = timeout->GetUint();
    }
    Log("REST API timeout set to: " + std::to_string(restTimeoutS_) + " seconds.", Level::INFO);

    backupPath_ = ReadRequiredString("backup_path", "Backup storage path given in configuration is not a string.",
                                     "Unable to determine backup storage path.");
    tagsListStoragePath_ =
        ReadRequiredString("tags_list_storage_path", "Tags list storage path given in configuration is not a string.",
                           "Unable to determine tags list storage path.");

    const rapidjson::Value* interval = FindEntry(*this, kSection, "backup_send_interval_s");
    if (interval == nullptr) {
        Log("Unable to determine backup send procedure interval. Setting default: " +
                std::to_string(backupSendIntervalS_) + " seconds",
            Level::ERROR);
    } else if (!interval->IsNumber()) {
        Log("Backup send procedure interval is not a number. Setting default: " + std::to_string(backupSendIntervalS_) +
                " seconds",
            Level::ERROR);
    } else {
        // Whole seconds; an interval below one second would keep the backup
        // timer spinning.
        const double seconds = std::floor(interval->GetDouble());
        // Rounding down comes first: 90.7 becomes 90, while 0.5 becomes 0 and is refused. The
        // upper limit, 31,536,000 seconds, fits a 32-bit unsigned, so the cast below is well
        // defined; converting a negative or too large double would not be.
        if (seconds < 1.0 || seconds > 86400.0 * 365) {
            Log("Backup send procedure interval out of range. Setting default: " +
                    std::to_string(backupSendIntervalS_) + " seconds",
                Level::ERROR);
        } else {
            backupSendIntervalS_ = static_cast<unsigned>(seconds);
        }
    }

    const rapidjson::Value* api = FindEntry(*this, kSection, "activity_registration_api");
    if (api == nullptr) {
        Log("Unable to determine activity registration api. Setting 'rest' as default.", Level::ERROR);
    } else if (!api->IsString()) {
        Log("Activity registration api given in configuration is not a string. Setting 'rest' as default.",
            Level::ERROR);
    } else {
        activityRegistrationApi_.assign(api->GetString(), api->GetStringLength());
    }

    // Negative values are refused because of the unsigned cast below: -1 would become 2^64 - 1,
    // and a repeated tag would be suppressed practically for ever. Zero is allowed and turns
    // debouncing off, since no unsigned difference is below 0.
    const rapidjson::Value* debounce = FindEntry(*this, kSection, "tag_debounce_time_s");
    if (debounce == nullptr) {
        Log("Unable to determine tag debounce time. Setting '10' seconds as default.", Level::ERROR);
    } else if (!debounce->IsInt64() || debounce->GetInt64() < 0) {
        Log("Tag debounce time given in configuration is not a number. Setting '10' seconds as default.", Level::ERROR);
    } else {
        tagDebounceS_ = debounce->GetInt64();
    }
    queue_.SetDebounceTime(static_cast<std::uint64_t>(tagDebounceS_));

    // Deployment settings of this gateway: the key file of the encrypted
    // storage (required: nothing is ever stored in the clear), the GPIO
    // directory of the buzzer and the CA directory of the service.
    storageKeyFile_ = ReadRequiredString("storage_key_file", "Storage key file given in configuration is not a string.",
                                         "Unable to determine storage key file.");
    // gpio_root and ca_path are optional without a message. Left out or mistyped, they stay empty,
    // and SetupTNAClient then leaves the client's own setting untouched.
    const rapidjson::Value* gpioRoot = FindEntry(*this, kSection, "gpio_root");
    if (gpioRoot != nullptr && gpioRoot->IsString()) {
        gpioRoot_ = gpioRoot->GetString();
    }
    const rapidjson::Value* caPath = FindEntry(*this, kSection, "ca_path");
    if (caPath != nullptr && caPath->IsString()) {
        caPath_ = caPath->GetString();
    }
    // The system bus's client, run at the very end to switch the LEDs off:
    // the program and its first arguments, an empty list for none.
    const rapidjson::Value* busClient = FindEntry(*this, kSection, "bus_client");
    if (busClient != nullptr) {
        std::vector<std::string> arguments;
        // Once false, this stays false, so a single bad word rejects the whole list and a
        // shortened command is never stored: ["ubus", 5, "call"] keeps the default. An empty array
        // passes and replaces the default by no client at all.
        bool valid = busClient->IsArray();
        if (valid) {
            for (const auto& argument : busClient->GetArray()) {
                valid = valid && argument.IsString() && argument.GetStringLength() > 0;
                if (valid) {
                    arguments.emplace_back(argument.GetString(), argument.GetStringLength());
                }
            }
        }
        if (valid) {
            busClient_ = arguments;
        } else {
            Log("Bus client given in configuration is not a list of words. Setting default: ubus", Level::ERROR);
        }
    }
}

void AppTNA::SetupMatchingPatterns()
{
    // The ids are regular expressions here, and a malformed one throws std::regex_error, which
    // ends the worker before a client exists. The NFC reader's id is also compared as plain text
    // in the device handlers, so it has to be the literal id as well as a valid expression.
    const auto pattern = [](const std::string& text) {
        return std::regex(text, std::regex::ECMAScript | std::regex::icase);
    };
    if (!secureBeaconId_.empty()) {
        Log("Registering secure beacon id match pattern: " + secureBeaconId_, Level::DEBUG);
        AddDeviceMatchPattern(pattern(secureBeaconId_));
    }
    Log(std::string("Registering BLE module device id match pattern: ") + kBleModuleDeviceId, Level::DEBUG);
    AddDeviceMatchPattern(pattern(kBleModuleDeviceId));
    if (!gwDeviceId_.empty()) {
        Log("Registering GW device id match pattern: " + gwDeviceId_, Level::DEBUG);
        AddDeviceMatchPattern(pattern(gwDeviceId_));
    }
    if (!nfcReaderDeviceId_.empty()) {
        Log("Registering NFC reader device id match pattern: " + nfcReaderDeviceId_, Level::DEBUG);
        AddDeviceMatchPattern(pattern(nfcReaderDeviceId_));
    } else {
        Log("NFC reader device id match pattern was not specified.", Level::WARN);
    }
}

// ---- the client ----

void AppTNA::SetupTNAClient(const std::string& storageKey)
{
    client_ = std::make_shared<TNAClient>();
    client_->RegisterCommandCallback([this](const Device& device) { SendDeviceCommandHandler(device); });
    if (!ledName_.empty()) {
        client_->SetupLedName(ledName_);
    }
    if (host_.empty()) {
        throw Exception(GetName(), "TNA service host not set.");
    }
    if (!caPath_.empty()) {
        client_->SetCaPath(caPath_);
    }
    if (!gpioRoot_.empty()) {
        client_->SetGPIORoot(gpioRoot_);
    }
    client_->SetupTNARestServiceURL(host_ + restEndpoint_);
    client_->SetupTNASocketIoServiceURL(host_ + sioEndpoint_);
    client_->SetupStorageKey(storageKey);
    if (!backupPath_.empty()) {
        client_->SetupBackupStorage(backupPath_);
    } else {
        Log("Backup storage path not set. Data will NOT be backed up!", Level::WARN);
    }
    if (!tagsListStoragePath_.empty()) {
        client_->SetupTagsListStoragePath(tagsListStoragePath_);
    } else {
        Log("Tags list storage path not set. Default value set.", Level::WARN);
        client_->SetupTagsListStoragePath(TNAClient::kDefaultTagsListDirectory);
    }
    client_->SetupBackupTimerInterval(backupSendIntervalS_);
    if (!activityRegistrationApi_.empty()) {
        Log("TNA activity registration api set to: '" + activityRegistrationApi_ + "'.", Level::INFO);
    } else {
        Log("TNA activity registration api not set. Defaulting to 'rest'.", Level::INFO);
    }
    client_->SetupActivityRegistrationApi(activityRegistrationApi_ == "socketio" ? TNAClient::SocketIo
                                                                                 : TNAClient::Rest);
    client_->SetRequestTimeout(restTimeoutS_);
    client_->SetBusClient(busClient_);
}

void AppTNA::PublishStatus()
{
    const auto now = std::chrono::steady_clock::now();
    if (!client_ || now - lastPublished_ < kStatusPeriod) {
        return;
    }
    lastPublished_ = now;
    const TNAClient::SStatus status = client_->Status();
    SetStatusEntry("service", status.connected ? "online" : "offline");
    SetStatusEntry("authorized", status.authorized ? "yes" : "no");
    SetStatusEntry("punches_waiting", std::to_string(status.punchesWaiting));
    SetStatusEntry("last_upload", status.lastUpload.time > 0 ? std::to_string(status.lastUpload.time) : "");
    SetStatusEntry("last_upload_result", status.lastUpload.result);
}

void AppTNA::ConnectToTNAService()
{
    Log("Connecting to TNA service.", Level::INFO);
    client_->Connect();
}

void AppTNA::DisconnectFromTNAService()
{
    // There is no client if one was never made or has already been released, so a second call does
    // nothing.
    if (!client_) {
        return;
    }
    Log("Disconnecting from TNA service.", Level::INFO);
    client_->Restarting();
    std::this_thread::sleep_for(kDisconnectPause);
    client_->Disconnect();
    // The punches not yet confirmed stay in the journal for the next start;
    // releasing the client switches the LEDs off through the bus client.
    client_.reset();
}

void AppTNA::HandleServiceStop()
{
    // A stop can arrive before SetupTNAClient has made the client, or after its release; there is
    // nothing to switch then.
    if (client_) {
        client_->SwitchLedsOff();
    }
}

// ---- devices ----

void AppTNA::HandleDeviceDiscovery(const Device& device)
{
    // A fault in one device's data must not end the worker.
    try {
        Log("Device discovered: " + device.GetId(), Level::INFO);
        if (device.GetType() != "secure_beacon") {
            // The first matching gateway wins and the flag is never reset, so a gateway discovered
            // later does not replace its id. The check uses the built-in pattern, not the
            // configured gw_device_id: "QVH123-7" matches.
            if (!gatewayIdInitialized_) {
                std::smatch match;
                static const std::regex gateway(kGatewayIdPattern, std::regex::ECMAScript);
                const std::string& id = device.GetId();
                if (std::regex_match(id, match, gateway)) {
                    Log("Initialize GW device id: " + id, Level::INFO);
                    // The group encloses the whole pattern, so match[1] is the complete id. The
                    // match only refers to the characters of id, which must stay alive until this
                    // copy is made.
                    client_->SetGatewayDeviceId(match[1].str());
                    gatewayIdInitialized_ = true;
                }
            }
            if (device.GetId() == kBleModuleDeviceId) {
                Log("Initialize buzzer", Level::INFO);
                client_->InitializeBuzzer(buzzerInvertedLogic_);
            } else if (device.GetId() == nfcReaderDeviceId_) {
                EnqueueTagPunch(device);
            }
        }
        HandleSecureBeaconUpdate(device);
    } catch (const std::exception& error) {
        Log("Handling of device " + device.GetId() + " failed: " + error.what(), Level::ERROR);
    }
}

// The gateway id and the buzzer are set up on discovery only, so an update concerns just beacons
// and the reader. The reader's list may be seen in both handlers; readerReads_ remembers the last
// number taken, which keeps a read from being offered twice.
void AppTNA::HandleDeviceUpdate(const Device& device)
{
    try {
        Log("Device update: " + device.GetId(), Level::INFO);
        if (device.GetType() == "secure_beacon") {
            HandleSecureBeaconUpdate(device);
        } else if (device.GetId() == nfcReaderDeviceId_) {
            EnqueueTagPunch(device);
        }
    } catch (const std::exception& error) {
        Log("Handling of device " + device.GetId() + " failed: " + error.what(), Level::ERROR);
    }
}

// Nothing is undone here. In particular readerReads_ keeps its count, so a reader that comes back
// continues after the last read taken.
void AppTNA::HandleDeviceLost(const Device& device)
{
    Log("Device lost: " + device.GetId(), Level::INFO);
}

void AppTNA::HandleSecureBeaconUpdate(const Device& device)
{
    Log("Secure beacon update.", Level::INFO);
    // Without this state the client is not called, so an update lacking the frame does not clear
    // an earlier token.
    if (device.HasState("secure_data")) {
        Log("Secure data update.", Level::INFO);
        client_->UpdateAuthorizationToken(device.GetState("secure_data").GetProperty<Bytes>());
    }
}

void AppTNA::EnqueueTagPunch(const Device& device)
{
    if (device.HasState("reads")) {
        // Every read since the last one taken, also those that a later read
        // replaced in "uid" before this device was fetched.
        std::string error;
        const auto reads = ReaderReads::Parse(device.GetState("reads").GetProperty<std::string>(), error);
        if (reads) {
            // Suppose read 5 was the last one taken. Entries 4 to 7 then give 6 and 7 with none
            // missed; entries 8 and 9 give both, and missed becomes 2 for the lost reads 6 and 7.
            std::uint64_t missed = 0;
            for (const TagPunch& punch : readerReads_.Take(*reads, missed)) {
                OfferTagPunch(punch);
            }
            if (missed > 0) {
                Log(std::to_string(missed) + " reads of the reader were replaced before they could be taken.",
                    Level::ERROR);
            }
            // Returns even when the list held nothing new. Going on to "uid" would offer the
            // latest read a second time, with a different timestamp.
            return;
        }
        Log("The reader's recent reads cannot be read (" + error + "); taking its last read only.", Level::WARN);
    }
    if (!device.HasState("uid")) {
        return;
    }
    // In this fallback the punch carries the time of the device's update, since "uid" holds only
    // the identifier. Of two quick reads only the last can be seen.
    OfferTagPunch(TagPunch(device.GetTimeOfUpdate(), device.GetState("uid").GetProperty<Bytes>()));
}

void AppTNA::OfferTagPunch(const TagPunch& punch)
{
    // With a debounce time of 10, a tag accepted at 100 is suppressed at 105 (difference 5) but
    // accepted at 110, because 10 is not below 10. A suppressed read does not move the reference
    // time, so holding a tag at the reader does not extend the suppression.
    if (queue_.IsDebounced(punch)) {
        Log("Tag debouncing.", Level::DEBUG);
        return;
    }
    client_->BuzzerSignalTagScan();
    // The result is not needed: a punch without timestamp or identifier is not queued, so the loop
    // below finds nothing. As every call empties the queue, the loop sees at most the punch just
    // offered.
    queue_.Offer(punch);
    // Written ahead before the device handler returns: from here on a crash
    // of the whole process does not lose it.
    for (const TagPunch& accepted : queue_.TakeAll()) {
        client_->Accept(accepted);
        Log("Emplacing tag punch in queue: " + accepted.ToString(), Level::DEBUG);
    }
}

void AppTNA::SendDeviceCommandHandler(const Device& device)
{
    // A command given while the worker thread is not alive is dropped without a message, so
    // callers cannot rely on it having been sent.
    if (!IsThreadAlive()) {
        return;
    }
    Log("Sending command for device: " + device.GetId(), Level::DEBUG);
    // The client may call back from threads other than the worker, and the lock lets one request
    // through at a time. The mutex is not recursive: sending must not lead back into this method
    // on the same thread.
    std::lock_guard<std::mutex> lock(commandMutex_);
    SendDeviceCommandsRequest(device);
}

}  // namespace TNA
}  // namespace Applications
}  // namespace Tarnweld
