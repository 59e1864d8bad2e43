/*
 * Wraps one connection to a JACK server, from opening the client to closing it, and turns refusals
 * into a Failure with a message the user can act on. The constructor either leaves an open client_
 * or throws, so the other methods use the handle unchecked. Ports and the listener are set up
 * first, then comes activate(), and connections last, since JACK connects the ports of active
 * clients only. The server's callbacks reach the JackListener through a bare pointer. gone_, set
 * by markGone(), keeps deactivate() from calling a server that went away.
 */
#include "jack_client.h"

#include <jack/metadata.h>
#include <jack/uuid.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "failure.h"

namespace morvek::host {

namespace {

// The library's own messages (on standard error by default) are not the
// program's: its failures reach the user as the program's one error line.
void quietly(const char*) {}

// The status bits of a failed open, spelled out.
std::string statusText(jack_status_t status)
{
    static const struct {
        int bit;
        const char* text;
    } bits[] = {
        {JackFailure, "failure"},
        {JackInvalidOption, "invalid option"},
        {JackNameNotUnique, "name not unique"},
        {JackServerStarted, "server started"},
        {JackServerFailed, "server failed"},
        {JackServerError, "server error"},
        {JackNoSuchClient, "no such client"},
        {JackLoadFailure, "load failure"},
        {JackInitFailure, "init failure"},
        {JackShmFailure, "shared memory failure"},
        {JackVersionError, "protocol version mismatch"},
        {JackBackendError, "backend error"},
        {JackClientZombie, "client zombie"},
    };
    // Joined in the table's order: JackFailure | JackServerFailed gives "failure, server failed".
    std::string s;
    for (const auto& b : bits)
        if (status & b.bit)
            s += (s.empty() ? "" : ", ") + std::string(b.text);
    return s.empty() ? "none" : s;
}

// The listener's calls from the server's C callbacks.
JackListener& of(void* arg)
{
    // Right only because listen() passes a JackListener* as the void*; the address of a derived
    // object, passed directly, could differ.
    return *static_cast<JackListener*>(arg);
}

}  // namespace

std::string jackServerName()
{
    // A variable that is set but empty counts as unset.
    const char* name = std::getenv("JACK_DEFAULT_SERVER");
    return name && *name ? name : "default";
}

JackClient::JackClient(const std::string& name)
{
    // Set before the first open, whose failure the library would otherwise print itself. Both
    // settings hold for the whole process, not for one client.
    jack_set_error_function(quietly);
    jack_set_info_function(quietly);
    const std::string server = jackServerName();
    // The library's size counts the terminating null, hence the 1 taken off: a size of 64 admits
    // names of 1 to 63 bytes.
    if (name.empty() || static_cast<int>(name.size()) > jack_client_name_size() - 1)
        fail(Exit::usage, "--name '%s': a client name is 1 to %d characters", name.c_str(),
             jack_client_name_size() - 1);
    jack_status_t status{};
    // With JackUseExactName a name in use makes the open fail; without it the server would quietly
    // hand out an altered name.
    client_ = jack_client_open(name.c_str(), static_cast<jack_options_t>(JackNoStartServer | JackUseExactName),
                               &status);
    if (client_)
        return;
    const std::string bits = statusText(status);
    // A server that refuses a name taken says no more than that it failed:
    // a client of another name asks it whether one of that name is there.
    bool taken = status & JackNameNotUnique;
    if (!taken && !(status & JackServerFailed)) {
        jack_status_t ignored;
        // Tried only when a server may be there to ask. JackUseExactName is left out, so a second
        // probe at the same moment is renamed rather than refused. Its status is ignored: the
        // messages below report the first open's bits.
        if (jack_client_t* probe = jack_client_open("morvek-probe", JackNoStartServer, &ignored)) {
            if (char* uuid = jack_get_uuid_for_client_name(probe, name.c_str())) {
                taken = true;
                jack_free(uuid);
            }
            jack_client_close(probe);
        }
    }
    // Tested from the most specific cause to the least, as several bits may be set together; the
    // last fail() takes whatever is left.
    if (taken)
        fail(Exit::server, "JACK server '%s': the client name '%s' is taken; give another with --name (status: %s)",
             server.c_str(), name.c_str(), bits.c_str());
    if (status & JackServerFailed)
        fail(Exit::server, "JACK server '%s': no JACK server is running (start one, e.g. jackd -d alsa, or run "
             "this under PipeWire as pw-jack morvek live ...; status: %s)", server.c_str(), bits.c_str());
    if (status & JackVersionError)
        fail(Exit::server, "JACK server '%s': speaks another protocol version than this program's JACK library "
             "(status: %s)", server.c_str(), bits.c_str());
    fail(Exit::server, "JACK server '%s': refused the client '%s' (status: %s)", server.c_str(), name.c_str(),
         bits.c_str());
}

JackClient::~JackClient()
{
    // Closing comes even when the server is gone, since it also frees the library's side of the
    // client.
    deactivate();
    jack_client_close(client_);
}

std::string JackClient::name() const
{
    return jack_get_client_name(client_);
}

uint32_t JackClient::rate() const
{
    return jack_get_sample_rate(client_);
}

uint32_t JackClient::period() const
{
    return jack_get_buffer_size(client_);
}

float JackClient::cpuLoad() const
{
    return jack_cpu_load(client_);
}

jack_port_t* JackClient::addPort(const std::string& shortName, bool input, const std::string& pretty)
{
    jack_port_t* port = jack_port_register(client_, shortName.c_str(), JACK_DEFAULT_AUDIO_TYPE,
                                           input ? JackPortIsInput : JackPortIsOutput, 0);
    if (!port)
        fail(Exit::server, "JACK server '%s': refused the port %s:%s", jackServerName().c_str(), name().c_str(),
             shortName.c_str());
    // (A server without metadata keeps the short name only.)
    const jack_uuid_t uuid = jack_port_uuid(port);
    if (!jack_uuid_empty(uuid))
        jack_set_property(client_, uuid, JACK_METADATA_PRETTY_NAME, pretty.c_str(), "text/plain");
    return port;
}

void JackClient::listen(JackListener& listener)
{
    void* arg = &listener;
    // The lambdas capture nothing, so they convert to C function pointers and find the listener
    // through arg. The comma expression makes a void call return the 0 that JACK reads as success.
    jack_set_process_callback(
        client_, [](jack_nframes_t n, void* a) { return of(a).process(n), 0; }, arg);
    jack_set_buffer_size_callback(
        client_, [](jack_nframes_t n, void* a) { return of(a).periodChanged(n), 0; }, arg);
    jack_set_sample_rate_callback(
        client_, [](jack_nframes_t n, void* a) { return of(a).rateChanged(n), 0; }, arg);
    jack_set_xrun_callback(
        client_, [](void* a) { return of(a).xrun(), 0; }, arg);
    jack_on_info_shutdown(
        client_, [](jack_status_t, const char*, void* a) { of(a).serverGone(); }, arg);
}

void JackClient::activate()
{
    if (jack_activate(client_) != 0)
        fail(Exit::server, "JACK server '%s': refused to start the client %s", jackServerName().c_str(),
             name().c_str());
    // Set only after success, so a refused activation is not followed by jack_deactivate().
    active_ = true;
}

void JackClient::deactivate()
{
    if (active_ && !gone_)
        jack_deactivate(client_);
    // Cleared in either case, which makes a second call, such as the destructor's after an
    // explicit one, do nothing.
    active_ = false;
}

void JackClient::checkPort(const std::string& port, bool sends, const char* option) const
{
    const jack_port_t* p = jack_port_by_name(client_, port.c_str());
    if (!p)
        fail(Exit::server, "%s %s: no such port on the JACK server '%s' (jack_lsp lists them)", option,
             port.c_str(), jackServerName().c_str());
    const int flags = jack_port_flags(p);
    // Directions are seen from the port: a capture port sends audio to clients, so JACK flags it
    // as an output.
    if (sends && !(flags & JackPortIsOutput))
        fail(Exit::server, "%s %s: receives audio; %s takes a port that sends it (a capture port or another "
             "client's output)", option, port.c_str(), option);
    if (!sends && !(flags & JackPortIsInput))
        fail(Exit::server, "%s %s: sends audio; %s takes a port that receives it (a playback port or another "
             "client's input)", option, port.c_str(), option);
}

std::vector<std::string> JackClient::physicalPorts(bool sends) const
{
    std::vector<std::string> names;
    // Both flags must match. The result is null when no port does, which the loop tests first;
    // otherwise it is an array ended by a null. The names are copied before the array is freed.
    const char** ports = jack_get_ports(client_, nullptr, JACK_DEFAULT_AUDIO_TYPE,
                                        JackPortIsPhysical | (sends ? JackPortIsOutput : JackPortIsInput));
    for (const char** p = ports; p && *p; ++p)
        names.push_back(*p);
    jack_free(ports);
    return names;
}

void JackClient::connect(const std::string& from, const std::string& to)
{
    const int error = jack_connect(client_, from.c_str(), to.c_str());
    // EEXIST means that the two ports are already connected, which is what was asked for.
    if (error != 0 && error != EEXIST)
        fail(Exit::server, "JACK server '%s': refused to connect %s to %s", jackServerName().c_str(), from.c_str(),
             to.c_str());
}

}  // namespace morvek::host
