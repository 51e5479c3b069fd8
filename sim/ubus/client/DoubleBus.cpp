// The di-ubus module's bus when it runs against the bus double (ubus-double):
// the module's IBus over the double's line protocol (see ../README.md). It
// behaves towards the module as the libubus adapter does: one connection,
// calls that wait for their answer with a bound, notifications and events
// delivered from the loop, a lost connection reported once.

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <optional>
#include <string>

#include "tarnweld/di-ubus/IBus.h"

namespace Tarnweld {
namespace DeviceInterfaces {
namespace Ubus {

namespace {

using Clock = std::chrono::steady_clock;
using Writer = rapidjson::Writer<rapidjson::StringBuffer>;

// libubus's default socket, used when the configuration names none.
const char* const kDefaultSocket = "/var/run/ubus/ubus.sock";
// Look-ups, subscriptions and the like: the double answers them at once, so
// the bound only matters for a wedged daemon (libubus waits for ever here).
constexpr int kControlTimeoutMs = 5000;
// A line longer than this is not the double speaking: drop the connection.
constexpr std::size_t kMaxLine = 1 << 20;

std::string Compact(const rapidjson::Value& value)
{
    rapidjson::StringBuffer text;
    Writer writer(text);
    value.Accept(writer);
    return std::string(text.GetString(), text.GetSize());
}

// A missing member and one that is not a string both give an empty string. The value must be an
// object, as FindMember() requires.
std::string StringMember(const rapidjson::Value& object, const char* name)
{
    const auto member = object.FindMember(name);
    return member != object.MemberEnd() && member->value.IsString() ? member->value.GetString() : std::string();
}

void Key(Writer& writer, const char* name, const std::string& value)
{
    writer.Key(name);
    writer.String(value.c_str(), static_cast<rapidjson::SizeType>(value.size()));
}

// Has no locks: the loop, the requests and the callbacks belong on one thread. End() touches just
// the atomic flag and the eventfd, so it can be called from another. Callbacks are run from Run()
// and not from within a request, so a callback may itself make requests.
class DoubleBus : public IBus {
public:
    DoubleBus() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~DoubleBus() override
    {
        Disconnect();
        if (wake_ >= 0) {
            ::close(wake_);
        }
    }

    void Init(BusCallbacks callbacks) override { callbacks_ = std::move(callbacks); }

    void Run() override
    {
        while (!ending_.load()) {
            Dispatch();
            // Dispatching comes first, so messages and a loss already noted are reported before
            // timers fire and before the loop sleeps.
            FireDueTimers();
            if (ending_.load()) {
                break;
            }
            // A timer callback may have made a request that queued messages or found the
            // connection lost. Those bytes have already left the socket, so poll() would not wake
            // for them; go round and deliver them first.
            if (!pending_.empty() || lostPending_) {
                continue;
            }
            struct pollfd fds[2] = {{wake_, POLLIN, 0}, {fd_, POLLIN, 0}};
            const int count = ::poll(fds, fd_ >= 0 ? 2 : 1, PollTimeout());
            if (count > 0 && (fds[0].revents & POLLIN) != 0) {
                // Reading resets the eventfd's counter; otherwise every later poll() would return
                // at once.
                std::uint64_t value = 0;
                (void)!::read(wake_, &value, sizeof value);
            }
            // Any event counts, not just POLLIN: a hang-up must also reach recv(), which then
            // finds the connection lost. The 0 says that no request is waiting for an answer.
            if (count > 0 && fd_ >= 0 && fds[1].revents != 0) {
                ReadAvailable(0);
            }
        }
    }
    void End() override
    {
        // The flag is set before the wake-up is written, so the woken loop is sure to see it.
        // Nothing clears it again: a later Run() returns at once.
        ending_ = true;
        const std::uint64_t one = 1;
        (void)!::write(wake_, &one, sizeof one);
    }
    bool Ending() const override { return ending_.load(); }
    void Done() override
    {
        Disconnect();
        for (auto& deadline : deadlines_) {
            deadline.reset();
        }
    }
    void ArmTimer(BusTimer timer, int milliseconds) override
    {
        // Arming a timer that is already pending replaces its deadline. Each arming fires once.
        deadlines_[static_cast<int>(timer)] = Clock::now() + std::chrono::milliseconds(milliseconds);
    }
    bool TimerPending(BusTimer timer) const override { return deadlines_[static_cast<int>(timer)].has_value(); }

    int Connect(const std::string& socketPath) override
    {
        // The old connection is given up first, so it is gone even when the new one fails.
        Disconnect();
        const std::string path = socketPath.empty() ? kDefaultSocket : socketPath;
        struct sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        // The path needs room for its closing zero, so one that exactly fills sun_path is refused
        // too, not cut short.
        if (path.size() >= sizeof address.sun_path) {
            return BUS_STATUS_CONNECTION_FAILED;
        }
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            return BUS_STATUS_CONNECTION_FAILED;
        }
        if (::connect(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd);
            return BUS_STATUS_CONNECTION_FAILED;
        }
        fd_ = fd;
        return 0;
    }
    // The deliberate way to end a connection: unlike MarkLost() it drops the queued messages and
    // leaves no loss to report.
    void Disconnect() override
    {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
        // Nothing of a connection outlives it: not its unread messages, nor
        // the report of its loss.
        inbox_.clear();
        pending_.clear();
        lostPending_ = false;
        ownObject_.clear();
    }

    int LookUp(const std::string& object) override
    {
        return Request(
            "lookup", [&](Writer& writer) { Key(writer, "object", object); }, kControlTimeoutMs, nullptr);
    }
    int Invoke(const std::string& object, const std::string& method, const std::string& json, int timeoutMs,
               std::string* answer) override
    {
        // RawValue() below copies the text without checking it, so anything but a JSON object is
        // refused here, before a byte is sent. An empty string is allowed and goes out as {}.
        if (!json.empty()) {
            rapidjson::Document message;
            message.Parse(json.c_str(), json.size());
            if (message.HasParseError() || !message.IsObject()) {
                return BUS_STATUS_INVALID_ARGUMENT;
            }
        }
        return Request(
            "invoke",
            [&](Writer& writer) {
                Key(writer, "object", object);
                Key(writer, "method", method);
                writer.Key("data");
                const std::string data = json.empty() ? "{}" : json;
                writer.RawValue(data.c_str(), data.size(), rapidjson::kObjectType);
            },
            timeoutMs, answer);
    }
    int Subscribe(const std::string& object) override
    {
        return Request(
            "subscribe", [&](Writer& writer) { Key(writer, "object", object); }, kControlTimeoutMs, nullptr);
    }
    int ListenEvents(const std::string& pattern) override
    {
        return Request(
            "listen", [&](Writer& writer) { Key(writer, "pattern", pattern); }, kControlTimeoutMs, nullptr);
    }
    int AddObject(const std::string& name) override
    {
        // The bus holds one object of its own at a time. The old one is removed first and the
        // result of that is ignored; if adding the new one then fails, ownObject_ stays empty.
        if (!ownObject_.empty()) {
            Request(
                "remove_object", [&](Writer& writer) { Key(writer, "name", ownObject_); }, kControlTimeoutMs, nullptr);
            ownObject_.clear();
        }
        const int status = Request(
            "add_object", [&](Writer& writer) { Key(writer, "name", name); }, kControlTimeoutMs, nullptr);
        if (status == 0) {
            ownObject_ = name;
        }
        return status;
    }

private:
    // Sends one request and waits for its answer; messages that are not the
    // answer wait in pending_ for the loop, as libubus queues them too.
    template <typename Members>
    int Request(const char* operation, Members members, int timeoutMs, std::string* answer)
    {
        if (fd_ < 0) {
            return BUS_STATUS_CONNECTION_FAILED;
        }
        // Counting starts at 1, which leaves 0 free to mean that nobody is waiting. The first
        // look-up of x is sent as {"seq":1,"op":"lookup","object":"x"} and a newline.
        const std::uint64_t seq = ++seq_;
        rapidjson::StringBuffer text;
        Writer writer(text);
        writer.StartObject();
        writer.Key("seq");
        writer.Uint64(seq);
        Key(writer, "op", operation);
        members(writer);
        writer.EndObject();
        std::string line(text.GetString(), text.GetSize());
        line += '\n';
        if (!WriteAll(line)) {
            // Only noted here; the module hears of it through connectionLost once the loop runs
            // Dispatch(). The caller gets its error status at once.
            MarkLost();
            return BUS_STATUS_CONNECTION_FAILED;
        }
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            // Looked at before the connection and the deadline, so an answer that was read still
            // counts if the connection was dropped in the same read or time has just run out.
            if (reply_ && reply_->seq == seq) {
                const int status = reply_->status;
                // The caller's string is left untouched when the call fails or the answer has no
                // data.
                if (answer != nullptr && status == 0 && reply_->data) {
                    *answer = *reply_->data;
                }
                reply_.reset();
                return status;
            }
            if (fd_ < 0) {
                return BUS_STATUS_CONNECTION_FAILED;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) {
                // The connection stays up after a timeout. Should the answer still come, its seq
                // no longer matches an awaited one and Take() drops it. A timeout of 0 sends the
                // request but does not wait.
                return BUS_STATUS_TIMEOUT;
            }
            struct pollfd fds = {fd_, POLLIN, 0};
            if (::poll(&fds, 1, static_cast<int>(left)) > 0) {
                ReadAvailable(seq);
            }
        }
    }

    bool WriteAll(const std::string& data)
    {
        std::size_t done = 0;
        while (done < data.size()) {
            // send() may take just part of the data, hence the loop. MSG_NOSIGNAL turns a closed
            // peer into an error return where SIGPIPE would end the process.
            const ssize_t sent = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
            if (sent < 0 && errno == EINTR) {
                continue;
            }
            if (sent <= 0) {
                return false;
            }
            done += static_cast<std::size_t>(sent);
        }
        return true;
    }

    // Reads what the socket holds; the answer to `awaited` (0: none) is kept
    // in reply_, stale answers are dropped, the rest queued.
    void ReadAvailable(std::uint64_t awaited)
    {
        char buffer[8192];
        const ssize_t got = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
            return;
        }
        // Zero means the peer closed the connection. Having nothing to read just now was sorted
        // out above and is no loss.
        if (got <= 0) {
            MarkLost();
            return;
        }
        inbox_.append(buffer, static_cast<std::size_t>(got));
        std::size_t end = 0;
        // One read may bring several lines or part of one. Whole lines are taken in order, and an
        // unfinished rest stays in inbox_ until more bytes arrive.
        while ((end = inbox_.find('\n')) != std::string::npos) {
            const std::string line = inbox_.substr(0, end);
            inbox_.erase(0, end + 1);
            Take(line, awaited);
        }
        // Checked after the whole lines are gone, so it measures one unfinished line and not the
        // amount of traffic.
        if (inbox_.size() > kMaxLine) {
            MarkLost();
        }
    }

    void Take(const std::string& line, std::uint64_t awaited)
    {
        rapidjson::Document message;
        message.Parse(line.c_str(), line.size());
        if (message.HasParseError() || !message.IsObject()) {
            return;
        }
        const auto seq = message.FindMember("seq");
        // The seq member is what tells an answer from a notification or event: a message with one
        // is never queued, whatever else it holds.
        if (seq != message.MemberEnd()) {
            if (awaited != 0 && seq->value.IsUint64() && seq->value.GetUint64() == awaited) {
                SReply reply;
                reply.seq = awaited;
                const auto status = message.FindMember("status");
                // An answer without a usable status must not pass for success, so it becomes an
                // error and not 0.
                reply.status = status != message.MemberEnd() && status->value.IsInt() ? status->value.GetInt()
                                                                                      : BUS_STATUS_UNKNOWN_ERROR;
                const auto data = message.FindMember("data");
                if (data != message.MemberEnd()) {
                    reply.data = Compact(data->value);
                }
                reply_ = std::move(reply);
            }
            return;  // an answer that came after its call gave up
        }
        pending_.push_back(line);
    }

    // Closes a connection that failed. Queued messages are kept, because they arrived before the
    // loss and Dispatch() delivers them first. The report is left to the loop, since this may run
    // in the middle of a request.
    void MarkLost()
    {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
        inbox_.clear();
        ownObject_.clear();
        lostPending_ = true;
    }

    // Delivers the queued notifications and events, then a lost connection.
    void Dispatch()
    {
        while (!pending_.empty() && !ending_.load()) {
            // Taken off the queue before its callback runs: the callback may make a request that
            // queues more messages, or disconnect, which empties the queue.
            const std::string line = std::move(pending_.front());
            pending_.pop_front();
            rapidjson::Document message;
            message.Parse(line.c_str(), line.size());
            const std::string operation = StringMember(message, "op");
            const auto data = message.FindMember("data");
            const std::string json = data != message.MemberEnd() ? Compact(data->value) : std::string("{}");
            if (operation == "notify" && callbacks_.notification) {
                callbacks_.notification(StringMember(message, "object"), StringMember(message, "method"), json);
            } else if (operation == "event" && callbacks_.event) {
                callbacks_.event(StringMember(message, "type"), json);
            } else if (operation == "removed" && callbacks_.subscriptionLost) {
                callbacks_.subscriptionLost(StringMember(message, "object"));
            }
        }
        if (lostPending_ && !ending_.load()) {
            // Cleared before the callback, so that a loss during the callback, say of a connection
            // it has just opened, is noted anew and not wiped out afterwards.
            lostPending_ = false;
            pending_.clear();
            if (callbacks_.connectionLost) {
                callbacks_.connectionLost();
            }
        }
    }

    void FireDueTimers()
    {
        for (int index = 0; index < kBusTimerCount && !ending_.load(); ++index) {
            auto& deadline = deadlines_[index];
            if (deadline && *deadline <= Clock::now()) {
                // Disarmed before the callback, so that the callback can arm the same timer again
                // and TimerPending() says false within it.
                deadline.reset();
                if (callbacks_.timer) {
                    callbacks_.timer(static_cast<BusTimer>(index));
                }
            }
        }
    }

    // The wait in milliseconds until the nearest deadline, in the form poll() takes: -1 waits
    // without limit when no timer is armed, 0 does not wait.
    int PollTimeout() const
    {
        std::optional<Clock::time_point> first;
        for (const auto& deadline : deadlines_) {
            if (deadline && (!first || *deadline < *first)) {
                first = deadline;
            }
        }
        if (!first) {
            return -1;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*first - Clock::now()).count();
        // The cast cuts off fractions, so one is added to avoid waking before the deadline: with
        // 2.7 ms left, left is 2 and the wait is 3.
        return left <= 0 ? 0 : static_cast<int>(left) + 1;
    }

    // The answer to the request now waiting, handed from Take() to Request(). data stays unset
    // when the answer had no such member, which differs from an empty object.
    struct SReply {
        std::uint64_t seq = 0;
        int status = 0;
        std::optional<std::string> data;
    };

    BusCallbacks callbacks_;
    const int wake_;
    std::atomic<bool> ending_{false};
    int fd_ = -1;
    // Not reset by a new connection, so an answer to an earlier request can never match a later
    // one.
    std::uint64_t seq_ = 0;
    std::string inbox_;
    std::deque<std::string> pending_;
    std::optional<SReply> reply_;
    bool lostPending_ = false;
    std::string ownObject_;
    // One slot for each timer, indexed by the BusTimer value; an empty slot is a timer that is not
    // armed.
    std::optional<Clock::time_point> deadlines_[kBusTimerCount];
};

}  // namespace

// The caller owns the bus. It starts unconnected and without callbacks, so Init() has to come
// before Run() for anything to be delivered.
std::unique_ptr<IBus> CreateBus()
{
    return std::make_unique<DoubleBus>();
}

}  // namespace Ubus
}  // namespace DeviceInterfaces
}  // namespace Tarnweld
