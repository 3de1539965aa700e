// Readers translate on many threads while the translator reloads and
// changes its locale: every answer comes from one whole snapshot.
#include "localisation/CTranslator.h"
#include "localisation/tests/rdf_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <thread>
#include <unistd.h>

namespace {

TEST(Concurrency, ReadersDuringReloadsSeeWholeSnapshots)
{
    const std::string dir = std::filesystem::temp_directory_path() / ("nls-conc-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const std::string a = dir + "/a.rdf";
    const std::string b = dir + "/b.rdf";
    // Two consistent files; a reader must never mix them within one text.
    rdf::write(a, rdf::standard({{"Hello %1$s", {{"Bonjour %1$s", "k"}}}, {"Bye", {{"Au revoir"}}}},
                                {{"COMPANY", "Acme"}}));
    rdf::write(b, rdf::standard({{"Hello %1$s", {{"Hallo %1$s", "k"}}}, {"Bye", {{"Tschuess"}}}},
                                {{"COMPANY", "Umbrella"}}));

    CTranslator t;
    gTranslator = &t;
    ASSERT_TRUE(t.LoadRDF(a, "fr-fr", true, false));

    const std::set<std::string> hello = {"Bonjour Bob at #COMPANY", "Hallo Bob at #COMPANY"};
    const std::set<std::string> bye = {"Au revoir", "Tschuess"};
    std::atomic<bool> done{false};
    std::atomic<int> bad{0};
    std::atomic<long> reads{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 4; ++i) {
        readers.emplace_back([&] {
            while (!done.load()) {
                const std::string h = TR(&t, "Hello %1$s", std::string("Bob at #COMPANY").c_str());
                // The argument's "#COMPANY" is not expanded by TR: arguments go in as they are.
                const std::string u = unpack_ex_tr(&t, EX_TR("Hello %1$s", "Bob"));
                const std::string k = unpack_ex_tr(&t, "#^|k");
                const std::string y = TR(&t, "Bye");
                if (!hello.count(h) || !bye.count(y)
                    || (u != "Bonjour Bob" && u != "Hallo Bob") || (k != "Bonjour %1$s" && k != "Hallo %1$s"))
                    ++bad;
                const std::string c = TR(&t, "#COMPANY");
                if (c != "Acme" && c != "Umbrella")
                    ++bad;
                ++reads;
            }
        });
    }
    for (int i = 0; i < 40; ++i) {
        ASSERT_TRUE(t.LoadRDF(i % 2 ? a : b, "xx", true, false));
        ASSERT_TRUE(t.SetLocale(i % 3 ? "C" : "en_US.UTF-8"));
    }
    // Let the readers see the last snapshot too.
    const long seen = reads.load();
    while (reads.load() < seen + 8)
        std::this_thread::yield();
    done = true;
    for (auto& r : readers)
        r.join();
    gTranslator = nullptr;
    std::filesystem::remove_all(dir);
    EXPECT_EQ(bad.load(), 0);
}

} // namespace
