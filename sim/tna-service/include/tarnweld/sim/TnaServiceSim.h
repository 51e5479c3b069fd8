/*
 * Runs the simulator as a child process and talks to it in lines of JSON over two pipes. Start()
 * forks, waits for the child's greeting and learns the port from it; Command() then writes one
 * line and reads one line back. Both read through ReadLine(), which keeps surplus bytes in
 * buffered_. Kill() ends the process and clears the state tied to it, after which Start() may be
 * called again with the options as they then stand.
 */
#pragma once

// Starts the TNA service simulator (a Node.js process) on a free loopback
// port for a test, scripts it through its stdin command channel and stops it
// by its pid.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#ifndef TNA_SERVICE_SIM_DIR
#error "TNA_SERVICE_SIM_DIR must name the simulator's folder"
#endif

namespace Tarnweld::Testing {

// Owns the child process and the test's two pipe ends, so it cannot be copied: two copies would
// kill the same pid and close the same descriptors.
class TnaServiceSim {
public:
    struct SOptions {
        int port = 0;  // 0: a free port chosen by the system
        std::string tlsCert;
        std::string tlsKey;
        unsigned pingIntervalMs = 25000;
        unsigned pingTimeoutMs = 20000;
        std::string recordFile;  // --record: the record on disk, across restarts
    };

    TnaServiceSim() : TnaServiceSim(SOptions{}) {}
    explicit TnaServiceSim(const SOptions& options) : options_(options) { Start(); }
    ~TnaServiceSim() { Kill(); }
    TnaServiceSim(const TnaServiceSim&) = delete;
    TnaServiceSim& operator=(const TnaServiceSim&) = delete;

    int Port() const { return port_; }
    pid_t Pid() const { return pid_; }
    // "http://127.0.0.1:PORT" or "https://localhost:PORT".
    std::string BaseUrl() const
    {
        // With TLS the URL uses the name localhost, because a client checks the host name against
        // the certificate, and the test certificates are issued for that name.
        return options_.tlsCert.empty() ? "http://127.0.0.1:" + std::to_string(port_)
                                        : "https://localhost:" + std::to_string(port_);
    }

    // Sends one JSON command and returns the answer's document; throws when
    // the simulator does not answer within five seconds or refuses.
    rapidjson::Document Command(const std::string& json)
    {
        // Held from the write until the answer is read: answers carry no number, so their order
        // alone pairs them with commands. Start() and Kill() do not take this lock.
        std::lock_guard<std::mutex> lock(mutex_);
        const std::string line = json + "\n";
        if (::write(in_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
            throw std::runtime_error("simulator command not written");
        }
        rapidjson::Document answer;
        const std::string text = ReadLine(std::chrono::seconds(5));
        answer.Parse(text.c_str());
        if (answer.HasParseError() || !answer.IsObject() || !answer["ok"].GetBool()) {
            throw std::runtime_error("simulator refused " + json + ": " + text);
        }
        return answer;
    }

    // Stops the process at once, as a crash would; a later Start() serves the
    // same port again when the options named one.
    void Kill()
    {
        // Makes a second call harmless, such as the destructor's after a test's own Kill(). It
        // also matters because kill() with -1 addresses every process the caller may signal.
        if (pid_ <= 0) {
            return;
        }
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        ::close(in_);
        ::close(out_);
        // Output left over from the dead process would otherwise be read as the greeting of the
        // next one.
        buffered_.clear();
    }

    void Start()
    {
        int in[2], out[2];
        // Close-on-exec keeps these descriptors out of other programs the test starts. The copies
        // dup2() makes on 0 and 1 lack the flag, so the simulator keeps those two.
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe2 failed");
        }
        std::vector<std::string> arguments = {"node",
                                              std::string(TNA_SERVICE_SIM_DIR) + "/tna-service-sim.js",
                                              "--port",
                                              std::to_string(options_.port),
                                              "--ping-interval",
                                              std::to_string(options_.pingIntervalMs),
                                              "--ping-timeout",
                                              std::to_string(options_.pingTimeoutMs)};
        if (!options_.tlsCert.empty()) {
            arguments.insert(arguments.end(), {"--tls-cert", options_.tlsCert, "--tls-key", options_.tlsKey});
        }
        if (!options_.recordFile.empty()) {
            arguments.insert(arguments.end(), {"--record", options_.recordFile});
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            // The pointers refer to the strings in arguments, which must stay unchanged until
            // execvp() has replaced the process.
            std::vector<char*> argv;
            for (auto& argument : arguments) {
                argv.push_back(&argument[0]);
            }
            argv.push_back(nullptr);
            ::execvp(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        in_ = in[1];
        out_ = out[0];
        rapidjson::Document hello;
        // If node cannot be run, the child exits with 127 and its pipe end closes, so this throws
        // at end of file without waiting the full 15 seconds.
        const std::string text = ReadLine(std::chrono::seconds(15));
        hello.Parse(text.c_str());
        if (hello.HasParseError() || !hello.IsObject() || !hello.HasMember("listening")) {
            throw std::runtime_error("simulator did not start: " + text);
        }
        port_ = hello["listening"].GetInt();
        // Remember the port the system chose, so that a restart comes back on it and URLs already
        // handed out stay valid, even when the options first said 0.
        options_.port = port_;
    }

    // The certificate served from the next Start() on (a test that makes TLS
    // fail for a while, then work again).
    void SetCertificate(const std::string& cert, const std::string& key)
    {
        // A running process keeps the certificate it was started with. An empty cert makes the
        // next Start() serve plain HTTP.
        options_.tlsCert = cert;
        options_.tlsKey = key;
    }

    static std::string Json(const rapidjson::Value& value)
    {
        rapidjson::StringBuffer buffer;
        rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
        value.Accept(writer);
        return buffer.GetString();
    }

private:
    // Returns the next line without its newline. If one read brings two lines, the second waits in
    // buffered_ for the next call. The bound covers the whole line, however many reads it takes.
    std::string ReadLine(std::chrono::milliseconds bound)
    {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        for (;;) {
            const std::size_t end = buffered_.find('\n');
            if (end != std::string::npos) {
                std::string line = buffered_.substr(0, end);
                buffered_.erase(0, end + 1);
                return line;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                throw std::runtime_error("simulator silent");
            }
            pollfd descriptor{out_, POLLIN, 0};
            // A timeout and an interrupted poll() both go round again; the deadline check above
            // decides which of them ends the wait.
            if (::poll(&descriptor, 1, static_cast<int>(left.count())) <= 0) {
                continue;
            }
            char chunk[65536];
            const ssize_t got = ::read(out_, chunk, sizeof chunk);
            if (got <= 0) {
                throw std::runtime_error("simulator output closed");
            }
            buffered_.append(chunk, static_cast<std::size_t>(got));
        }
    }

    SOptions options_;
    pid_t pid_ = -1;
    int port_ = 0;
    // Named from the child's side: in_ is written to its standard input, out_ is read from its
    // standard output.
    int in_ = -1;
    int out_ = -1;
    std::string buffered_;
    std::mutex mutex_;
};

}  // namespace Tarnweld::Testing
