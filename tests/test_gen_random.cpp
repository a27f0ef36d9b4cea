// gen_random's output, and the load worker seige driven against a scripted
// peer in a child process (it never returns once connected).
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <sys/wait.h>

#include "KVClient.h"
#include "fake_peer.h"
#include "test_util.h"

namespace {

bool in_alphabet(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

TEST(GenRandom, AlphabetIsUpperCaseLettersThenDigits)
{
    EXPECT_STREQ(alphanum, "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789");
}

TEST(GenRandom, WritesLenCharactersOfTheAlphabetThenATerminator)
{
    for (int len : {0, 1, 10, 255}) {
        char s[FIELD_SIZE + 1];
        memset(s, '#', sizeof s);
        gen_random(s, len);
        for (int i = 0; i < len; i++)
            EXPECT_TRUE(in_alphabet(s[i])) << "len " << len << " at " << i << ": " << (int)s[i];
        EXPECT_EQ(s[len], '\0') << len;
        EXPECT_EQ(s[len + 1], '#') << "wrote past the terminator, len " << len;
    }
}

TEST(GenRandom, EachCharacterIsAFreshRandModulo36)
{
    srand(1); // the sequence an unseeded program gets
    char s[11];
    gen_random(s, 10);
    srand(1);
    for (int i = 0; i < 10; i++)
        EXPECT_EQ(s[i], alphanum[rand() % 36]) << i;
}

TEST(Seige, ReturnsWhenItCannotConnect)
{
    settings.listening_port = free_port(); // nothing listens there
    std::atomic<int32_t> count{-5};
    testing::internal::CaptureStdout();
    EXPECT_EQ(seige(&count), nullptr);
    fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "\nConnection Failed \n");
    EXPECT_EQ(count.load(), 0);
}

TEST(Seige, SendsOnePutToTwoGetsOfFreshRandomKeysAndCountsThem)
{
    const int answered = 300;
    fake_peer peer({}, 240);
    settings.listening_port = peer.port();
    // The counter lives in memory shared with the child that runs the worker.
    void *shared = mmap(nullptr, sizeof(std::atomic<int32_t>), PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(shared, MAP_FAILED);
    auto *count = new (shared) std::atomic<int32_t>(-5);
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        seige(count);
        _exit(3); // not reached while connected
    }
    peer.start();
    // Wait until the peer has answered enough requests, bounded.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (peer.requests().size() < (size_t)answered && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    int32_t counted = count->load();
    kill(pid, SIGKILL);
    int status;
    waitpid(pid, &status, 0);
    peer.join();

    auto req = peer.requests();
    ASSERT_GE(req.size(), (size_t)answered);
    EXPECT_GE(counted, answered - 1);
    int puts = 0;
    for (const message &m : req) {
        ASSERT_TRUE(m.status == OP_PUT || m.status == OP_GET) << (int)m.status;
        std::string key = key_of(m);
        EXPECT_EQ(key.size(), 10u);
        for (char c : key)
            EXPECT_TRUE(in_alphabet(c));
        if (m.status == OP_PUT) {
            puts++;
            EXPECT_EQ(value_of(m).size(), 10u);
        } else {
            EXPECT_EQ(value_of(m), "");
        }
    }
    // One in three on average; a wide band keeps the check about the mix, not luck.
    EXPECT_GT(puts, (int)req.size() / 5);
    EXPECT_LT(puts, (int)req.size() / 2);
    munmap(shared, sizeof(std::atomic<int32_t>));
}

} // namespace
