// The launcher the peer fixtures stand on: environment entries reach the
// program in place of this process's own, and a helper spoken to over its
// standard input and output that is missing or has gone makes ask() return
// nothing instead of killing the test with SIGPIPE.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "support/proxy_fixtures.h"

namespace {

TEST(PeerProcess, EnvironmentEntriesReplaceTheInheritedOnes) {
    ScratchDir dir;
    ASSERT_EQ(0, setenv("ZEL_PEER_TEST_VALUE", "inherited", 1));
    PeerProcess child;
    ASSERT_TRUE(child.start({"sh", "-c", "printf '%s|%s' \"$ZEL_PEER_TEST_VALUE\" \"$ZEL_PEER_TEST_OTHER\""},
                            dir.file("out"), {"ZEL_PEER_TEST_VALUE=set", "ZEL_PEER_TEST_OTHER=new"}));
    for (int i = 0; i < 500 && child.running(); ++i) {
        usleep(10000);
    }
    EXPECT_FALSE(child.running());
    EXPECT_EQ("set|new", ScratchDir::read(dir.file("out")));
    unsetenv("ZEL_PEER_TEST_VALUE");
}

TEST(PeerProcess, AMissingProgramDoesNotStart) {
    ScratchDir dir;
    PeerProcess child;
    EXPECT_FALSE(child.start({"zel-no-such-program"}, dir.file("out")));
    int io = -1;
    EXPECT_FALSE(child.start_piped({"zel-no-such-program"}, {}, &io));
    EXPECT_EQ(-1, io);
    EXPECT_FALSE(child.running());
}

TEST(NtlmHelperClient, AsksTheHelperAndSurvivesItsEnd) {
    ScratchDir dir;
    const std::string users = dir.write("users", "ZEL:user:secret\n");
    const struct {
        const char* what;
        const char* script;  // nullptr: no such program
        bool ok;
        std::vector<std::string> asks;
        std::vector<std::string> answers;
    } cases[] = {
        {"no such program", nullptr, false, {"YR x"}, {""}},
        // The second ask writes to a helper known to be gone.
        {"a helper that ends at once", "exit 0", true, {"YR x", "KK y", "KK z"}, {"", "", ""}},
        {"a helper that answers",
         "read l; echo \"TT $l $NTLM_USER_FILE\"; read l; echo \"AF ${l#KK }\"",
         true,
         {"YR abc", "KK def", "KK gone"},
         {"TT YR abc " + users, "AF def", ""}},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string helper = dir.file("helper" + std::to_string(n++));
        if (c.script != nullptr) {
            dir.write(helper.substr(helper.rfind('/') + 1), std::string("#!/bin/sh\n") + c.script + "\n");
            ASSERT_EQ(0, chmod(helper.c_str(), 0755)) << c.what;
        }
        NtlmHelperClient client(helper, users);
        EXPECT_EQ(c.ok, client.ok()) << c.what;
        for (size_t i = 0; i < c.asks.size(); ++i) {
            EXPECT_EQ(c.answers[i], client.ask(c.asks[i], 2000)) << c.what << ": " << c.asks[i];
        }
    }
}

}  // namespace
