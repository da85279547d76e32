// ctest-labels: concurrency
// The open-file limit of the HTTP side: at most 45 files are open at once for serving, and the
// handlers of many connections on many threads share it.
#include "http_fixture.h"

#include "common/wait.h"

#include <atomic>
#include <memory>
#include <thread>

using namespace httptest;

namespace {

// Checks the shared count of open files from both ends. The first test takes every share through
// file_open_limited, shows that one more open blocks on its thread, and frees it with a single
// file_close_limited. The second goes through a running server: 46 sessions, each pumped by its
// own thread, ask for one file, and the bodies and the log must show that every request completed.
TEST(HttpOpenFileLimit, FortySixthOpenerWaitsForAClose)
{
    TempSite site;
    site.write("f.txt", "x");
    site.folder("folder");
    EngineContext* context = engine_context_new();
    ASSERT_TRUE(context && engine_context_open(context));
    const std::string file = site.path("f.txt");

    // Opens that fail give their count back at once.
    for (int i = 0; i < 100; ++i) {
        // These 200 failing opens far exceed the limit, so if even one kept its share, the loop
        // that fills held could not get all of its files.
        EXPECT_EQ(file_open_limited(context, site.path("folder").c_str()), nullptr);
        EXPECT_EQ(file_open_limited(context, site.path("none").c_str()), nullptr);
    }
    std::vector<FILE*> held;
    for (uint32_t i = 0; i < ENGINE_OPEN_FILE_LIMIT; ++i) {
        held.push_back(file_open_limited(context, file.c_str()));
        ASSERT_NE(held.back(), nullptr);
    }
    std::atomic<bool> opened{false};
    FILE* late = nullptr;
    std::thread opener([&] {
        late = file_open_limited(context, file.c_str());
        opened = true;
    });
    // A fatal ASSERT here would return while opener is still joinable, and destroying such a
    // thread terminates the process.
    EXPECT_FALSE(wait_until([&] { return opened.load(); }, 300));
    file_close_limited(context, held.back());
    held.pop_back();
    EXPECT_TRUE(wait_until([&] { return opened.load(); }, 10000));
    // After the join, late can be read without a lock.
    opener.join();
    EXPECT_NE(late, nullptr);
    held.push_back(late);
    for (FILE* f : held)
        file_close_limited(context, f);
    file_close_limited(context, nullptr);
    engine_context_close(context);
    engine_context_free(context);
}

TEST(HttpOpenFileLimit, FortySixClientsFetchAtOnce)
{
    TempSite site;
    std::string content(300 * 1024, '\0');
    // i * 7 alone repeats every 256 bytes; i / 251 breaks that, so misplaced blocks show: byte 0
    // is 0, byte 256 is 1793 mod 256 = 1.
    for (size_t i = 0; i < content.size(); ++i)
        content[i] = char(i * 7 + i / 251);
    site.write("www/big.bin", content);
    Server server;
    ASSERT_TRUE(server.start("[BaseServer]\n HTTPTimeout = 60\n[Bindings]\n [Bind]\n  Name = w\n"
                             "  DefaultVirtualHost = s\n  [VirtualHost]\n   VirtualHostName = s\n"
                             "   DocumentRoot = " +
                             site.path("www") + "\n"))
        << server.messages;

    constexpr int clients = 46;
    std::vector<std::unique_ptr<Session>> sessions;
    for (int i = 0; i < clients; ++i) {
        sessions.push_back(std::make_unique<Session>(server, 8192, 16384));
        sessions.back()->send("GET /big.bin HTTP/1.0\r\n\r\n");
    }
    std::vector<std::thread> threads;
    std::atomic<int> complete{0};
    for (auto& s : sessions) {
        // The raw pointer is copied because s changes with each pass; sessions keeps the objects
        // alive past the joins.
        threads.emplace_back([&, session = s.get()] {
            bool done = session->pump([&] { return session->finished && session->client_eof; },
                                      120000, 32 * 1024);
            Answer a;
            if (done && take_answer(session->received, a) && a.body == content)
                ++complete;
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(complete.load(), clients);
    sessions.clear();
    uint32_t rows = 0;
    for (LogRow* row : server.log_rows()) {
        // The size test comes first, so log_value only sees rows of full width.
        rows += row->values.size() == size_t(ServerLogColumn::count) &&
                log_value(row, ServerLogColumn::completed).number == 1;
        log_row_free(row);
    }
    EXPECT_EQ(rows, uint32_t(clients));
}

} // namespace
