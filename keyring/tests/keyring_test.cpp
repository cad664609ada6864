// Against a real Secret Service: run under tools/with_keyring.sh, one test a process.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <ostream>
#include <string>
#include <thread>

#include "keyring/keyring.hpp"
#include "keyring/tests/secret_tool.hpp"

namespace {

using keyring::forget;
using keyring::lookUp;
using keyring::store;
using keyring::test::secretTool;

// Other tests store under this same address, so this one needs a keyring that holds no item for it
// yet.
TEST(Keyring, FindsNothingForAServerNeverStored) {
    EXPECT_EQ(lookUp("127.0.0.1:27500"), std::nullopt);
}

// The two servers differ only in the port, which shows that the whole HOST:PORT text is the key:
// replacing the first password leaves the second alone.
TEST(Keyring, FindsWhatItStored) {
    store("127.0.0.1:27500", "first secret");
    store("127.0.0.1:27501", "other");
    EXPECT_EQ(lookUp("127.0.0.1:27500"), "first secret");
    store("127.0.0.1:27500", "second");
    EXPECT_EQ(lookUp("127.0.0.1:27500"), "second");
    EXPECT_EQ(lookUp("127.0.0.1:27501"), "other");
}

// The item is the one the keyring's own tools make and read.
TEST(Keyring, SharesItsItemsWithSecretTool) {
    // Fatal on failure, as the checks below rest on this item.
    ASSERT_EQ(secretTool("store --label='Telvo qw.example:27500' service telvo server "
                         "qw.example:27500",
                         "from the shell"),
              "");
    EXPECT_EQ(lookUp("qw.example:27500"), "from the shell");
    store("qw.example:27501", "from telvo");
    EXPECT_EQ(secretTool("lookup service telvo server qw.example:27501"), "from telvo");
    EXPECT_EQ(secretTool("search service telvo server qw.example:27501 2>&1 | grep ^label"),
              "label = Telvo qw.example:27501\n");
    // Stored over the shell's item, not beside it.
    store("qw.example:27500", "replaced");
    // With --all each match is listed, so a leftover shell item would add a second "secret = "
    // line and break the comparison.
    EXPECT_EQ(secretTool("search --all service telvo server qw.example:27500 2>&1 | grep ^secret"),
              "secret = replaced\n");
}

TEST(Keyring, ForgetsOneServerOnly) {
    store("127.0.0.1:27500", "a");
    store("127.0.0.1:27501", "b");
    EXPECT_TRUE(forget("127.0.0.1:27500"));
    // The second call finds the item already gone and reports that by its result, not by an
    // exception.
    EXPECT_FALSE(forget("127.0.0.1:27500"));
    EXPECT_EQ(lookUp("127.0.0.1:27500"), std::nullopt);
    EXPECT_EQ(lookUp("127.0.0.1:27501"), "b");
}

TEST(Keyring, WorkerRunsJobsOffTheCallersThread) {
    keyring::Worker worker;
    std::promise<std::optional<std::string>> found;
    const auto caller = std::this_thread::get_id();
    std::thread::id ranOn;
    worker.post([&] {
        ranOn = std::this_thread::get_id();
        store("127.0.0.1:27500", "pw");
        found.set_value(lookUp("127.0.0.1:27500"));
    });
    // get() waits for set_value(), which comes after the write to ranOn, so the next line can read
    // ranOn without a lock.
    EXPECT_EQ(found.get_future().get(), "pw");
    EXPECT_NE(ranOn, caller);
}

// Nothing prompts here for the keyring's password, so it stays locked.
TEST(Keyring, LockedIsSaidSoNotTakenForNone) {
    // Stored before locking, so there is an item to find; without one, an empty result would be
    // the right answer.
    store("127.0.0.1:27500", "pw");
    keyring::test::lockKeyring();
    try {
        lookUp("127.0.0.1:27500");
        ADD_FAILURE() << "no error";
    } catch (const keyring::Unavailable& error) {
        EXPECT_STREQ(error.what(),
                     "the desktop keyring (Secret Service) is locked: unlock it (with its own "
                     "program, or by logging in again)");
    }
    EXPECT_THROW(store("127.0.0.1:27500", "other"), keyring::Unavailable);
}

// Set before the first call of the process: the bus is chosen once.
struct NoService {
    const char* name;
    const char* bus;  // nullptr: the bare bus of the wrapper
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in place of its
// raw bytes.
void PrintTo(const NoService& missing, std::ostream* os) {
    *os << missing.name;
}

class KeyringMissing : public testing::TestWithParam<NoService> {};

TEST_P(KeyringMissing, SaysSoForEveryCall) {
    const char* bare = std::getenv("TELVO_TEST_BARE_BUS");
    // Stops before a null pointer could reach setenv() in the case that uses the bare bus.
    ASSERT_NE(bare, nullptr) << "run under tools/with_keyring.sh";
    ::setenv("DBUS_SESSION_BUS_ADDRESS", GetParam().bus ? GetParam().bus : bare, 1);
    // Compares only the start of the message, since the rest is libsecret's own text and depends
    // on the cause. A call that returns normally counts as a failure.
    const auto expectUnavailable = [](auto call) {
        try {
            call();
            ADD_FAILURE() << "no error";
        } catch (const keyring::Unavailable& error) {
            EXPECT_TRUE(std::string(error.what())
                            .starts_with("the desktop keyring (Secret Service) can't be used: "))
                << error.what();
        }
    };
    expectUnavailable([] { lookUp("127.0.0.1:27500"); });
    // The exception comes from the forget() that store() makes first.
    expectUnavailable([] { store("127.0.0.1:27500", "pw"); });
    expectUnavailable([] { forget("127.0.0.1:27500"); });
}

// The empty prefix and the name function give test names such as
// KeyringMissing.SaysSoForEveryCall/NoSessionBus. Each name must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(, KeyringMissing,
                         testing::Values(NoService{"NoSessionBus", "unix:path=/nonexistent/bus"},
                                         NoService{"NoSecretService", nullptr}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
