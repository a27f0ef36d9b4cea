// Disk full: the set files live on a small tmpfs that a filler file fills up.
// PUTs that need new space are answered 249; everything stored before stays
// readable and whole; PUTs succeed again once space is freed. Needs root (to
// mount); skipped otherwise.
#include "StorageHandler.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <map>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct DiskFull : ::testing::Test {
    std::string dir; // the server's folder: settings and logs, on the ordinary disk
    std::string mnt; // the small tmpfs the set files live on
    bool mounted = false;
    int port = 0;
    server_proc srv;

    void SetUp() override
    {
        dir = make_temp_dir();
        mnt = dir + "/small";
        if (geteuid() != 0)
            GTEST_SKIP() << "mounting a small tmpfs needs root; disk-full behaviour not tested";
        ASSERT_EQ(mkdir(mnt.c_str(), 0700), 0);
        if (mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=128k") != 0)
            GTEST_SKIP() << "cannot mount a tmpfs here (" << strerror(errno) << "); disk-full behaviour not tested";
        mounted = true;
        // The server opens its set files by name in its folder; the links put them on the tmpfs.
        for (int i = 0; i < setSize; i++) {
            std::string name = cat("File", i, ".txt");
            ASSERT_EQ(symlink((mnt + "/" + name).c_str(), (dir + "/" + name).c_str()), 0);
        }
        port = free_port();
        write_settings(dir, port, 4, 2);
    }
    void TearDown() override
    {
        stop_server(srv);
        if (mounted && umount2(mnt.c_str(), MNT_DETACH) != 0)
            ADD_FAILURE() << "umount " << mnt << ": " << strerror(errno);
        remove_tree(dir);
    }
    // Fills the tmpfs with a filler file until a write fails; the bytes written.
    long fill()
    {
        int fd = open((mnt + "/filler").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        EXPECT_GE(fd, 0);
        char chunk[4096];
        memset(chunk, 'f', sizeof chunk);
        long total = 0;
        for (int i = 0; i < 1024; i++) { // 4 MB at most; the tmpfs holds 128 KB
            ssize_t n = write(fd, chunk, sizeof chunk);
            if (n <= 0)
                break;
            total += n;
        }
        close(fd);
        return total;
    }
};

TEST_F(DiskFull, PutsThatDoNotFitGet249AndStoredDataStaysReadable)
{
    srv = start_server(dir, port);
    ASSERT_GT(srv.pid, 0);
    int fd = connect_port(port);
    ASSERT_GE(fd, 0);
    std::map<std::string, std::string> stored;
    for (int i = 0; i < 20; i++) {
        std::string k = cat("key", i), v = cat("value", i);
        ASSERT_EQ(exchange(fd, make_request(OP_PUT, k, v)).status, 200);
        stored[k] = v;
    }
    ASSERT_GT(fill(), 0);

    // New keys are appended: once the last page of a set file is used up there
    // is no room. Rewrites in place and deletes need no new space.
    std::vector<std::string> refused;
    for (int i = 0; i < 64; i++) {
        std::string k = cat("new", i);
        message req = make_request(OP_PUT, k, "fresh");
        message rep = exchange(fd, req);
        ASSERT_TRUE(rep.status == 200 || rep.status == 249) << (int)rep.status;
        EXPECT_EQ(memcmp(rep.key, req.key, FIELD_SIZE), 0);
        if (rep.status == 200)
            stored[k] = "fresh";
        else
            refused.push_back(k);
    }
    ASSERT_FALSE(refused.empty()) << "the disk never filled";
    ASSERT_EQ(exchange(fd, make_request(OP_PUT, "key0", "rewritten")).status, 200);
    stored["key0"] = "rewritten";
    ASSERT_EQ(exchange(fd, make_request(OP_DEL, "key1")).status, 200);
    stored.erase("key1");

    auto check_all = [&](int sock) {
        for (const auto &[k, v] : stored) {
            message rep = exchange(sock, make_request(OP_GET, k));
            EXPECT_EQ(rep.status, 200) << k;
            EXPECT_EQ(value_of(rep), v) << k;
        }
        for (const std::string &k : refused)
            EXPECT_EQ(exchange(sock, make_request(OP_GET, k)).status, 240) << k << " was refused yet is found";
        EXPECT_EQ(exchange(sock, make_request(OP_GET, "key1")).status, 240);
        for (int i = 0; i < setSize; i++)
            EXPECT_EQ(file_size(mnt + "/File" + std::to_string(i) + ".txt") % RECORD_SIZE, 0);
    };
    check_all(fd);
    std::string err = read_file(srv.err_path);
    EXPECT_NE(err.find("file_put: write: No space left on device"), std::string::npos) << err;

    // Space freed: the refused keys now go in.
    ASSERT_EQ(unlink((mnt + "/filler").c_str()), 0);
    for (const std::string &k : refused) {
        ASSERT_EQ(exchange(fd, make_request(OP_PUT, k, "late")).status, 200) << k;
        stored[k] = "late";
    }
    refused.clear();
    check_all(fd);
    close(fd);

    // And all of it is on the disk, not only in the cache.
    stop_server(srv);
    srv = start_server(dir, port);
    ASSERT_GT(srv.pid, 0);
    fd = connect_port(port);
    ASSERT_GE(fd, 0);
    check_all(fd);
    close(fd);
    printf("[disk full] %zu keys stored on a 128 KB tmpfs, PUTs refused with 249 until space was freed\n",
           stored.size());
}

} // namespace
