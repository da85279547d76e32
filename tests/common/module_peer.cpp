/*
 * Plays a module that logs in to a server and answers its requests from a thread of its own. Each
 * round sends the reports gathered so far in a "Transaction", waits for the reply, and passes
 * every starting entry in it to the test's `behave`, whose pieces become the next round's reports.
 * The thread ends on a stop, a failed exchange or an answer that tells it to vanish. Two helpers
 * read url-encoded variables.
 */
#include "common/module_peer.h"

#include <cctype>

// "a+b%21" becomes "a b!". A '%' without two hex digits after it is kept as it stands, so "50%"
// comes back unchanged.
std::string peer_url_decode(const std::string& text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            out += ' ';
        } else if (text[i] == '%' && i + 2 < text.size() && isxdigit(uint8_t(text[i + 1])) &&
                   isxdigit(uint8_t(text[i + 2]))) {
            out += char(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string peer_variable(const std::string& variables, const std::string& name, bool* present)
{
    if (present)
        *present = false;
    size_t at = 0;
    while (at <= variables.size()) {
        size_t end = variables.find('&', at);
        if (end == std::string::npos)
            end = variables.size();
        std::string pair = variables.substr(at, end - at);
        size_t eq = pair.find('=');
        // Without '=' `eq` is npos and the whole pair is the name, so "flag" is present with an
        // empty value. The first match wins, and the value is returned still encoded.
        if (pair.substr(0, eq) == name) {
            if (present)
                *present = true;
            return eq == std::string::npos ? std::string() : pair.substr(eq + 1);
        }
        at = end + 1;
    }
    return {};
}

namespace {

// Waits for the reply to the open "Transaction"; false when stopping or the connection is gone.
bool await_reply(TestModule* m, PeerFrame& frame)
{
    // The short read timeout lets a stop be noticed within about 100 ms while the server stays
    // silent.
    while (!m->stopping.load()) {
        if (m->peer.read(frame, 100))
            return true;
        if (m->peer.eof || m->peer.fd < 0)
            return false;
    }
    return false;
}

void test_module_run(TestModule* m)
{
    std::vector<PeerReport> reports;
    for (;;) {
        if (!m->peer.send("Transaction", peer_transaction_data(m->offer.load(), reports)))
            break;
        reports.clear();
        PeerFrame frame;
        if (!await_reply(m, frame))
            break;
        std::vector<PeerEntry> entries;
        if (!peer_parse_block(frame.data, entries))
            break;
        bool vanish = false;
        for (const PeerEntry& e : entries) {
            if (!e.start)
                continue;
            ModuleAnswer a = m->behave(e);
            if (a.end == ModuleAnswer::End::vanish_before) {
                vanish = true;
                break;
            }
            if (a.end == ModuleAnswer::End::vanish_after_first) {
                std::vector<PeerReport> first{{e.id, true, a.pieces.empty() ? "" : a.pieces[0]}};
                m->peer.send("Transaction", peer_transaction_data(0, first));
                // The piece is read before the connection goes.
                PeerFrame ignored;
                m->peer.read(ignored, 300);
                vanish = true;
                break;
            }
            // The flag says that more follows: three pieces are reported with true, true, false.
            // An answer without pieces still gets one closing report.
            for (size_t i = 0; i < a.pieces.size(); ++i)
                reports.push_back({e.id, i + 1 < a.pieces.size(), a.pieces[i]});
            if (a.pieces.empty())
                reports.push_back({e.id, false, ""});
            ++m->served;
        }
        if (vanish)
            break;
    }
    m->peer.close();
    m->ended = true;
}

} // namespace

bool test_module_start(TestModule* m, uint16_t port, const std::string& module,
                       const std::string& user, const std::string& password,
                       ModuleBehaviour behave)
{
    if (!m->peer.login(port, module, user, password))
        return false;
    // Set before the thread starts, since the thread calls it without a lock.
    m->behave = std::move(behave);
    m->thread = std::thread(test_module_run, m);
    return true;
}

void test_module_stop(TestModule* m)
{
    // The flag must be set before the join, or the thread could go on waiting for replies.
    m->stopping = true;
    if (m->thread.joinable())
        m->thread.join();
}

// Destroying a std::thread that is still joinable would end the process, and the thread uses this
// object until it returns.
TestModule::~TestModule()
{
    test_module_stop(this);
}
