// A client of a JACK server (jackd, or PipeWire's JACK through pw-jack):
// opened without starting a server, its ports, their connections, and what
// the server tells it on its own threads.
#pragma once

#include <jack/jack.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace morvek::host {

// What the server tells a client. process() runs on the server's audio
// thread; the others on the client's notification thread, between periods
// (a new period or rate) or whenever (an xrun, the server gone).
class JackListener {
public:
    virtual ~JackListener() = default;
    virtual void process(uint32_t frames) noexcept = 0;
    virtual void periodChanged(uint32_t frames) noexcept = 0;
    virtual void rateChanged(uint32_t rate) noexcept = 0;
    virtual void xrun() noexcept = 0;
    virtual void serverGone() noexcept = 0;
};

// The server a client reaches, for the messages: $JACK_DEFAULT_SERVER, or
// "default".
std::string jackServerName();

class JackClient {
public:
    // Opens the client under exactly this name on the running server;
    // throws Failure(Exit::server) saying why it could not be (no server
    // runs, the name is taken, ...), the status bits spelled out.
    explicit JackClient(const std::string& name);
    // Deactivates (unless the server went away) and closes.
    ~JackClient();
    JackClient(const JackClient&) = delete;
    JackClient& operator=(const JackClient&) = delete;

    jack_client_t* get() const { return client_; }
    std::string name() const;
    uint32_t rate() const;
    uint32_t period() const;
    float cpuLoad() const;

    // A port of this client receiving (input) or sending audio, with a
    // pretty name where the server keeps such names; throws Failure.
    jack_port_t* addPort(const std::string& shortName, bool input, const std::string& pretty);

    // The listener's calls set up (before activate()); it outlives the client.
    void listen(JackListener& listener);
    // Throws Failure(Exit::server).
    void activate();
    void deactivate();
    // Marks that the server went away: nothing but closing is asked of it then.
    void markGone() { gone_ = true; }

    // The port of that full name, which must exist and send audio
    // (`sends`) or receive it; throws Failure(Exit::server) naming the
    // option it was given with.
    void checkPort(const std::string& port, bool sends, const char* option) const;
    // The physical ports sending audio (capture) or receiving it (playback).
    std::vector<std::string> physicalPorts(bool sends) const;
    // Connects a sending port to a receiving one; throws Failure(Exit::server).
    void connect(const std::string& from, const std::string& to);

private:
    jack_client_t* client_ = nullptr;
    bool active_ = false;
    std::atomic<bool> gone_{false};
};

}  // namespace morvek::host
