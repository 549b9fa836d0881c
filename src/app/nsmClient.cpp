// SPDX-License-Identifier: GPL-3.0-or-later
#include "nsmClient.h"

#include <QSocketNotifier>

#include <lo/lo.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <exception>
#include <unistd.h>

namespace lumo {

namespace {
constexpr int kApiMajor = 1;
constexpr int kApiMinor = 1;

void QuietOscError(int Num, const char *Text, const char *Where)
{
    std::fprintf(stderr, "batuka: session manager link: %s%s%s (%d)\n", Text ? Text : "", Where ? " at " : "", Where ? Where : "", Num);
}

std::string Utf8(const QString &S) { return S.toStdString(); }

// An address as getnameinfo writes it, an IPv4 one also when it comes mapped into IPv6.
std::string Canonical(std::string Address)
{
    if (Address.rfind("::ffff:", 0) == 0 && Address.find('.') != std::string::npos) Address.erase(0, 7);
    return Address;
}

bool IsLoopback(const std::string &Address) { return Address.rfind("127.", 0) == 0 || Address == "::1"; }

// The numeric addresses Host stands for.
std::vector<std::string> AddressesOf(const char *Host)
{
    std::vector<std::string> out;
    addrinfo hints{};
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo *found = nullptr;
    if (!Host || ::getaddrinfo(Host, nullptr, &hints, &found) != 0) return out;
    for (const addrinfo *a = found; a; a = a->ai_next) {
        char text[NI_MAXHOST];
        if (::getnameinfo(a->ai_addr, a->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) == 0)
            out.push_back(Canonical(text));
    }
    ::freeaddrinfo(found);
    return out;
}
QString FromUtf8(const std::string &S) { return QString::fromStdString(S); }
}  // namespace

struct TNsmClient::TLo {
    lo_address Manager = nullptr;
    lo_server Server = nullptr;
    std::string ManagerUrl;
    std::string ManagerPort;
    std::vector<std::string> ManagerHosts;  ///< numeric

    // Whether a message from Source comes from the manager: its port, and one of its host's
    // addresses (on this machine, any loopback address: the system picks which one it sends from).
    bool FromManager(lo_address Source) const
    {
        const char *port = Source ? lo_address_get_port(Source) : nullptr;
        const char *host = Source ? lo_address_get_hostname(Source) : nullptr;
        if (!port || !host || ManagerPort != port) return false;
        const std::string from = Canonical(host);
        if (std::find(ManagerHosts.begin(), ManagerHosts.end(), from) != ManagerHosts.end()) return true;
        return IsLoopback(from) && std::any_of(ManagerHosts.begin(), ManagerHosts.end(), IsLoopback);
    }
    ~TLo()
    {
        if (Server) lo_server_free(Server);
        if (Manager) lo_address_free(Manager);
    }
};

// liblo calls this while the socket is read; the message is only copied here and handled once
// liblo is done, so that a request that waits for the user never runs inside liblo.
struct TNsmReceiver {
    static int Receive(const char *Path, const char *Types, lo_arg **Argv, int Argc, lo_message Message, void *Self)
    {
        auto *client = static_cast<TNsmClient *>(Self);
        // Anyone on the network can send to our socket: only the manager is listened to.
        const lo_address source = lo_message_get_source(Message);
        if (!client->FLo->FromManager(source)) {
            char *url = source ? lo_address_get_url(source) : nullptr;
            std::fprintf(stderr, "batuka: session manager link: ignored %s from %s, which is not the manager at %s\n",
                         Path ? Path : "", url ? url : "an unknown sender", client->FLo->ManagerUrl.c_str());
            std::free(url);
            return 0;
        }
        TNsmClient::TMessage m;
        m.Path = Path ? Path : "";
        // The arguments lie in the message at 4-byte steps: read as bytes, not through lo_arg.
        for (int i = 0; i < Argc && Types && Types[i]; ++i) {
            const auto *at = reinterpret_cast<const char *>(Argv[i]);
            if (Types[i] == LO_STRING || Types[i] == LO_SYMBOL) {
                m.Strings.emplace_back(at);
            } else if (Types[i] == LO_INT32) {
                int32_t v = 0;
                std::memcpy(&v, at, sizeof v);
                m.Ints.push_back(v);
            }
        }
        client->FQueue.push_back(std::move(m));
        return 0;
    }
};

TNsmClient::TNsmClient(QObject *Parent) : QObject(Parent), FLo(std::make_unique<TLo>()) {}

TNsmClient::~TNsmClient() { delete FNotifier; }

bool TNsmClient::Start(const QString &Url, QString *Error)
{
    FLo->Manager = lo_address_new_from_url(Utf8(Url).c_str());
    if (!FLo->Manager) {
        if (Error) *Error = QStringLiteral("The session manager's address %1 is not an OSC address.").arg(Url);
        return false;
    }
    FLo->ManagerUrl = Utf8(Url);
    if (const char *port = lo_address_get_port(FLo->Manager)) FLo->ManagerPort = port;
    FLo->ManagerHosts = AddressesOf(lo_address_get_hostname(FLo->Manager));
    // Answers go back from the socket the announcement came from, over the manager's protocol.
    FLo->Server = lo_server_new_with_proto(nullptr, lo_address_get_protocol(FLo->Manager), QuietOscError);
    if (!FLo->Server) {
        if (Error) *Error = QStringLiteral("No OSC socket for the session manager at %1.").arg(Url);
        return false;
    }
    lo_server_add_method(FLo->Server, nullptr, nullptr, &TNsmReceiver::Receive, this);
    FNotifier = new QSocketNotifier(lo_server_get_socket_fd(FLo->Server), QSocketNotifier::Read);
    connect(FNotifier, &QSocketNotifier::activated, this, [this] { ReadSocket(); });
    return true;
}

bool TNsmClient::Announce(const QString &AppName, const QString &Capabilities, const QString &ExecutableName)
{
    if (!FLo->Server) return false;
    return lo_send_from(FLo->Manager, FLo->Server, LO_TT_IMMEDIATE, "/nsm/server/announce", "sssiii", Utf8(AppName).c_str(),
                        Utf8(Capabilities).c_str(), Utf8(ExecutableName).c_str(), kApiMajor, kApiMinor, static_cast<int>(::getpid())) >= 0;
}

void TNsmClient::SendDirty(bool Dirty) { Send(Dirty ? "/nsm/client/is_dirty" : "/nsm/client/is_clean"); }

void TNsmClient::SendGuiShown(bool Shown) { Send(Shown ? "/nsm/client/gui_is_shown" : "/nsm/client/gui_is_hidden"); }

void TNsmClient::Send(const char *Path)
{
    if (FLo->Server) lo_send_from(FLo->Manager, FLo->Server, LO_TT_IMMEDIATE, Path, "");
}

void TNsmClient::Reply(const std::string &Path, const TResult &Result)
{
    const std::string text = Utf8(Result.Message);
    if (Result.Code == 0) lo_send_from(FLo->Manager, FLo->Server, LO_TT_IMMEDIATE, "/reply", "ss", Path.c_str(), text.c_str());
    else lo_send_from(FLo->Manager, FLo->Server, LO_TT_IMMEDIATE, "/error", "sis", Path.c_str(), Result.Code, text.c_str());
}

void TNsmClient::ReadSocket()
{
    while (lo_server_recv_noblock(FLo->Server, 0) > 0) {
    }
    // A request that opens a dialog runs an event loop; what arrives meanwhile waits its turn.
    if (FHandling) return;
    FHandling = true;
    while (!FQueue.empty()) {
        const TMessage m = std::move(FQueue.front());
        FQueue.pop_front();
        Handle(m);
    }
    FHandling = false;
}

void TNsmClient::Handle(const TMessage &M)
{
    const auto &s = M.Strings;
    if (M.Path == "/reply" && !s.empty() && s[0] == "/nsm/server/announce") {
        FAnnounced = true;
        FManagerCaps = s.size() > 3 ? FromUtf8(s[3]) : QString();
        if (OnAnnounced) OnAnnounced(s.size() > 2 ? FromUtf8(s[2]) : QString(), FManagerCaps);
        return;
    }
    if (M.Path == "/error" && !s.empty() && s[0] == "/nsm/server/announce") {
        if (OnRefused) OnRefused(M.Ints.empty() ? kErrGeneral : M.Ints[0], s.size() > 1 ? FromUtf8(s[1]) : QString());
        return;
    }
    if (M.Path == "/nsm/client/show_optional_gui" || M.Path == "/nsm/client/hide_optional_gui") {
        if (OnShowGui) OnShowGui(M.Path == "/nsm/client/show_optional_gui");
        return;
    }
    const bool open = M.Path == "/nsm/client/open" && s.size() >= 3;
    if (!open && M.Path != "/nsm/client/save") return;  // nothing else asks for an answer
    TResult r{kErrGeneral, QStringLiteral("Not supported.")};
    try {
        if (open && OnOpen) r = OnOpen(FromUtf8(s[0]), FromUtf8(s[1]), FromUtf8(s[2]));
        else if (!open && OnSave) r = OnSave();
    } catch (const std::exception &e) {
        r = {kErrGeneral, QString::fromUtf8(e.what())};
    }
    Reply(M.Path, r);
}

}  // namespace lumo
