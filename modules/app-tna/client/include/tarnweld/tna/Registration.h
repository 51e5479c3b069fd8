#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "tarnweld/core/LogClient.h"
#include "tarnweld/tna/ServiceAnswer.h"
#include "tarnweld/tna/TagPunch.h"
#include "tarnweld/transport/rest/CurlPP.h"

namespace Tarnweld {
namespace Applications {
namespace TNA {

// Registers one punch with the service and says what came back; the answer
// table (ServiceAnswer) decides what that means. Register runs on the punch
// sender's thread, one punch at a time, and may take up to the request
// time-out; Cancel ends it early from another thread (the stop).
class IRegistration {
public:
    virtual ~IRegistration() = default;
    virtual SAnswer Register(const TagPunch& punch) = 0;
    virtual void Cancel() = 0;
    // False for Socket.IO, whose failures are not HTTP requests'.
    virtual bool IsRest() const = 0;
};

// POST /iot/activity on a libcurl handle of its own.
class RestRegistration : public IRegistration {
public:
    using TTokenSource = std::function<std::string()>;

    explicit RestRegistration(TTokenSource token);

    // Set-up, before the first Register.
    void SetBaseUrl(const std::string& url);
    void SetTimeout(long seconds);
    void SetCaPath(const std::string& caPath);
    std::string Url() const { return baseUrl_ + "/iot/activity"; }

    SAnswer Register(const TagPunch& punch) override;
    void Cancel() override { client_.Abort(); }
    bool IsRest() const override { return true; }

private:
    TTokenSource token_;
    std::string baseUrl_;
    long timeoutS_ = 20;
    Transport::REST::CurlPP client_;
};

// "tag.scan" over the Socket.IO connection. Its answers carry no id, so
// this rule keeps them apart:
//
// - at most one "tag.scan" is unanswered at a time, and the next answer
//   belongs to it;
// - a scan that got no answer within the time-out is kept (uploaded later),
//   and its answer is owed: while any answer is owed no new "tag.scan" is
//   emitted (the punch is kept for the upload instead), and each answer that
//   arrives pays one owed answer off without releasing any punch;
// - a connection that closes forgives what it owed: answers never cross
//   connections, and the punch in flight is kept.
//
// So a late answer can never release a punch it does not belong to: no loss.
// The price is a possible duplicate: a punch whose answer was late or lost
// with the connection may already be registered when the upload carries it.
//
// Threads: Register on the sender's thread; OnAnswer and OnConnection on the
// Socket.IO client's thread; one mutex.
class SocketIoRegistration : public IRegistration {
public:
    // Emits "tag.scan" for the punch; false when nothing could be sent.
    using TEmit = std::function<bool(const TagPunch&)>;

    SocketIoRegistration(TEmit emit, std::shared_ptr<Log::ILogClient> log);

    void SetTimeout(long seconds);

    SAnswer Register(const TagPunch& punch) override;
    void Cancel() override;
    bool IsRest() const override { return false; }

    // "tag.scan.processed" (the direction in detail) or "tag.scan.error".
    void OnAnswer(const SAnswer& answer);
    void OnConnection(bool up);

    std::size_t OwedAnswers();

private:
    void Log(const std::string& message, Log::LogLevel::ELogLevel level);

    const TEmit emit_;
    const std::shared_ptr<Log::ILogClient> log_;

    std::mutex mutex_;
    std::condition_variable answered_;
    std::chrono::milliseconds timeout_{20000};  // guarded by mutex_
    bool connected_ = false;                    // guarded by mutex_
    bool waiting_ = false;                      // guarded by mutex_
    std::optional<SAnswer> answer_;             // guarded by mutex_
    std::size_t owed_ = 0;                      // guarded by mutex_
    bool cancelled_ = false;                    // guarded by mutex_
};

}  // namespace TNA
}  // namespace Applications
}  // namespace Tarnweld
