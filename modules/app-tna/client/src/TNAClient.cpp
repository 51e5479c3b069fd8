#include "tarnweld/tna/TNAClient.h"

#include <exception>

#include "tarnweld/core/LogClientProxy.h"
#include "tarnweld/tna/BusLeds.h"

namespace Tarnweld {
namespace Applications {
namespace TNA {

namespace {

using Level = Log::LogLevel;

constexpr const char* kLogName = "TNA client";

}  // namespace

TNAClient::TNAClient() : TNAClient(std::make_shared<Log::LogClientProxy>(kLogName)) {}

TNAClient::TNAClient(std::shared_ptr<Log::ILogClient> log)
    : log_(std::move(log)),
      indicators_(std::make_unique<Indicators>(log_)),
      journal_(std::make_unique<PunchJournal>(nullptr, log_)),
      session_(std::make_unique<ServiceSession>(*indicators_, log_))
{
    rest_ = std::make_shared<RestRegistration>([this] { return session_->RestToken(); });
    socketIo_ = std::make_shared<SocketIoRegistration>(
        [this](const TagPunch& punch) { return session_->EmitTagScan(punch); }, log_);
    sender_ = std::make_unique<PunchSender>(*journal_, *session_, *indicators_, log_);
    sender_->SetRegistration(rest_);
    uploader_ = std::make_unique<BackupUploader>(
        *journal_, *session_, [this] { return session_->RestToken(); }, log_);

    ServiceSession::SListener listener;
    listener.online = [this] { uploader_->Restart(); };
    listener.connection = [this](bool up) {
        connected_ = up;
        socketIo_->OnConnection(up);
    };
    listener.tagScanAnswer = [this](const SAnswer& answer) { socketIo_->OnAnswer(answer); };
    session_->SetListener(std::move(listener));
}

TNAClient::~TNAClient()
{
    // The sender and the uploader use the session by reference, so both must be stopped before it
    // is destroyed below.
    Stop();
    // No Socket.IO callback may reach the parts below once they are gone.
    session_.reset();
    uploader_.reset();
    sender_.reset();

    // What the disk refused to the very end is lost with the process: say
    // which punches, so that they can be entered by hand.
    if (journal_->RetryWrites(PunchJournal::ERetry::Now) > 0) {
        // HeldInMemory lists the punches that are still not on disk after this last attempt; those
        // already stored are left for the next run.
        for (const TagPunch& punch : journal_->HeldInMemory()) {
            log_->Log("Tag " + punch.ToString() + " lost: it could not be stored and was not sent.", Level::ERROR);
        }
    }

    // The hub path may be gone by now (the application's thread has ended):
    // the bus client switches the LEDs off directly.
    std::vector<BusLeds::SLed> leds;
    for (const auto& [label, color] :
         {std::pair<const char*, Led::Color>{"Red", Led::red}, std::pair<const char*, Led::Color>{"Green", Led::green},
          std::pair<const char*, Led::Color>{"Blue", Led::blue}}) {
        leds.push_back({label, indicators_->GetLed().GetLedName(color)});
    }
    // An empty bus client, as the tests set it, means that no command is run for the LEDs.
    if (!busClient_.empty()) {
        BusLeds::SwitchOff(busClient_, leds, *log_);
    }
    indicators_.reset();
}

TNAClient::SStatus TNAClient::Status()
{
    SStatus status;
    status.connected = connected_;
    status.authorized = session_->IsOnline();
    status.punchesWaiting = journal_->WaitingCount();
    status.lastUpload = uploader_->LastUpload();
    return status;
}

void TNAClient::Stop()
{
    sender_->Stop();
    uploader_->Stop();
}

// ---- set-up ----

void TNAClient::RegisterCommandCallback(DIUbusGatewayConnector::TCommandCallback callback)
{
    indicators_->GetLed().RegisterCommandCallback(std::move(callback));
}

void TNAClient::SetupLedName(const std::string& name)
{
    try {
        indicators_->GetLed().SetLedName(name);
    } catch (const std::exception& error) {
        log_->Log(std::string("Led name not taken: ") + error.what(), Level::ERROR);
    }
}

void TNAClient::SetupTNARestServiceURL(const std::string& url)
{
    rest_->SetBaseUrl(url);
    session_->SetRestBaseUrl(url);
    uploader_->SetBaseUrl(url);
    // Read from rest_ after its base URL is set; the other way round, the sender would be given
    // the old address.
    sender_->SetActivityUrl(rest_->Url());
}

void TNAClient::SetupTNASocketIoServiceURL(const std::string& url)
{
    session_->SetBaseUrl(url);
}

void TNAClient::SetupStorageKey(const std::string& key)
{
    storageKey_ = key;
    session_->SetStorageKey(key);
}

void TNAClient::SetupBackupStorage(const std::string& path)
{
    // The key is copied into the storage here. A later SetupStorageKey does not reach it, so the
    // key has to come first.
    journal_->SetStorage(std::make_shared<BackupStorage>(path, storageKey_));
}

void TNAClient::SetupTagsListStoragePath(const std::string& path)
{
    session_->SetTagsListDirectory(path);
}

void TNAClient::SetupBackupTimerInterval(unsigned seconds)
{
    uploader_->SetInterval(seconds);
}

void TNAClient::SetupActivityRegistrationApi(UsedRegistrationApi api)
{
    registrationApi_ = api;
    if (api == SocketIo) {
        // Only the sender's choice changes. socketIo_ hears of connections and answers even while
        // REST is in use, so its state is current when it is chosen.
        sender_->SetRegistration(socketIo_);
    } else {
        sender_->SetRegistration(rest_);
    }
}

void TNAClient::SetRequestTimeout(long seconds)
{
    rest_->SetTimeout(seconds);
    // The Socket.IO registration raises values under 1 to one second.
    socketIo_->SetTimeout(seconds);
    session_->SetRequestTimeout(seconds);
    uploader_->SetTimeout(seconds);
}

void TNAClient::SetCaPath(const std::string& caPath)
{
    rest_->SetCaPath(caPath);
    session_->SetCaPath(caPath);
    uploader_->SetCaPath(caPath);
}

void TNAClient::SetGPIORoot(const std::string& root)
{
    indicators_->GetBuzzer().SetGPIORoot(root);
}

void TNAClient::SetBusClient(const std::vector<std::string>& busClient)
{
    busClient_ = busClient;
}

void TNAClient::InitializeBuzzer(bool inverted)
{
    indicators_->GetBuzzer().InitializeBuzzer(inverted);
}

void TNAClient::SetGatewayDeviceId(const std::string& id)
{
    indicators_->GetLed().SetGatewayDeviceId(id);
}

void TNAClient::UpdateAuthorizationToken(const std::vector<std::uint8_t>& raw)
{
    // Built from the byte range, not from a C string, so zero bytes in the frame are kept. In the
    // tests 0x01 0x02 0x03 reaches the service as "AQID".
    session_->UpdateToken(std::string(raw.begin(), raw.end()));
}

// ---- running ----

void TNAClient::Connect()
{
    // The sender and the uploader start before the session connects, so that they are running when
    // its callbacks arrive.
    sender_->Start();
    uploader_->Start();
    session_->Connect();
}

void TNAClient::Restarting()
{
    session_->Restarting();
}

void TNAClient::Disconnect()
{
    session_->Disconnect();
    Stop();
}

void TNAClient::Accept(const TagPunch& punch)
{
    // Journal first, then wake: the punch is stored before the service is asked, and the sender
    // finds it when it wakes. The caller does not wait for the answer.
    journal_->Add(punch);
    sender_->Wake();
}

void TNAClient::HandleTagScan(const TagPunch& punch)
{
    // Handles the punch within the call instead of waking the sender's thread, so the caller may
    // wait for as long as the request time-out.
    sender_->HandleNow(journal_->Add(punch));
}

void TNAClient::BuzzerSignalTagScan()
{
    indicators_->Play(EBuzzerSignal::TagScan);
}

void TNAClient::SwitchLedsOff()
{
    indicators_->SwitchLedsOff();
}

void TNAClient::BackupHandler()
{
    // Runs one upload pass within the call, without waiting for the interval.
    uploader_->RunPass();
}

}  // namespace TNA
}  // namespace Applications
}  // namespace Tarnweld
