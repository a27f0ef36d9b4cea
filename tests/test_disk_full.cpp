// Disk full: the set files live on a small tmpfs that a filler file fills up.
// PUTs that need new space are answered 249; everything stored before stays
// readable and whole; PUTs succeed again once space is freed. Needs root (to
// mount); skipped otherwise.
#include "StorageHandler.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <map>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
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

// A failed sync on a real file system. The set files live on ext4 on a loop
// device whose backing file sits on a small tmpfs; filling the tmpfs makes
// the writeback of new blocks fail. The kernel then marks the pages it could
// not write clean but keeps them cached, so a later fdatasync succeeds
// without writing them: a restarted server must serve what the disk holds.
struct FailedWriteback : ::testing::Test {
    std::string dir = make_temp_dir(), back = dir + "/back", fs = dir + "/fs", loop;
    bool back_mounted = false, fs_mounted = false;
    server_proc srv;

    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "loop devices need root; failed writeback not tested";
        ASSERT_EQ(mkdir(back.c_str(), 0700), 0);
        ASSERT_EQ(mkdir(fs.c_str(), 0700), 0);
        if (mount("tmpfs", back.c_str(), "tmpfs", 0, "size=48m") != 0)
            GTEST_SKIP() << "cannot mount a tmpfs here (" << strerror(errno) << ")";
        back_mounted = true;
        int img = open((back + "/img").c_str(), O_RDWR | O_CREAT, 0600);
        ASSERT_GE(img, 0);
        ASSERT_EQ(ftruncate(img, 200 << 20), 0); // sparse: blocks come from the tmpfs as they are written
        close(img);
        FILE *p = popen(("losetup -f --show " + back + "/img 2>/dev/null").c_str(), "r");
        char line[256] = "";
        if (p != nullptr) {
            if (fgets(line, sizeof line, p) == nullptr)
                line[0] = '\0';
            pclose(p);
        }
        loop = line;
        while (!loop.empty() && loop.back() == '\n')
            loop.pop_back();
        if (loop.empty())
            GTEST_SKIP() << "no loop device here; failed writeback not tested";
        ASSERT_EQ(system(("mkfs.ext4 -q -F -b 4096 -E lazy_itable_init=0 -O ^has_journal " + loop + " >/dev/null 2>&1").c_str()), 0);
        ASSERT_EQ(mount(loop.c_str(), fs.c_str(), "ext4", 0, ""), 0) << strerror(errno);
        fs_mounted = true;
    }
    void TearDown() override
    {
        stop_server(srv);
        if (fs_mounted && umount2(fs.c_str(), MNT_DETACH) != 0)
            ADD_FAILURE() << "umount " << fs << ": " << strerror(errno);
        if (!loop.empty() && system(("losetup -d " + loop).c_str()) != 0)
            ADD_FAILURE() << "losetup -d " << loop;
        if (back_mounted && umount2(back.c_str(), MNT_DETACH) != 0)
            ADD_FAILURE() << "umount " << back << ": " << strerror(errno);
        remove_tree(dir);
    }
};

// The filler takes every free block of the file system, leaving what is written.
void fill_up(const std::string &path)
{
    int filler = open(path.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(filler, 0);
    std::string chunk(1 << 20, 'f');
    while (write(filler, chunk.data(), chunk.size()) > 0) {
    }
    close(filler);
}

// A full disk first refuses the start that would create the journal (one
// line naming it, nothing left behind). Then, with a journal made while there
// was room: a write whose set-file page cannot be written back is either
// refused or, acknowledged, is in the journal; a restart serves what the
// disk holds and the journal redoes, never a page whose writeback failed.
TEST_F(FailedWriteback, ARestartServesWhatTheDiskHoldsNotPagesWhoseWritebackFailed)
{
    int port = free_port();
    write_settings(fs, port, 16, 1);
    write_file(fs + "/settings.conf", read_file(fs + "/settings.conf") + "sync_writes=1\njournal_kib=64\n");
    // Eight records fill File0.txt's first block (4 KiB, one page of the
    // tmpfs): the next key needs a new one.
    std::string records;
    for (char c : std::string("bdfhjlnp")) {
        std::string r(RECORD_SIZE, '\0');
        r[0] = 'b';
        r[1] = c;
        r.replace(FIELD_SIZE, 3, "old");
        records += r;
    }
    write_file(fs + "/File0.txt", records);
    sync();
    ASSERT_NO_FATAL_FAILURE(fill_up(back + "/filler"));

    srv = spawn_server(fs, true);
    int status = wait_server(srv, 20000);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    std::string out;
    read_output(srv, out);
    EXPECT_NE(out.find("[Unable to create kv.journal: No space left on device]"), std::string::npos) << out;
    EXPECT_EQ(file_size(fs + "/kv.journal"), -1);
    EXPECT_EQ(file_size(fs + "/kv.journal.new"), -1);
    stop_server(srv);

    ASSERT_EQ(unlink((back + "/filler").c_str()), 0);
    srv = start_server(fs, port); // creates the journal
    ASSERT_GT(srv.pid, 0);
    stop_server(srv);
    ASSERT_NO_FATAL_FAILURE(fill_up(back + "/filler"));
    srv = start_server(fs, port);
    ASSERT_GT(srv.pid, 0);
    int fd = connect_port(port);
    ASSERT_GE(fd, 0);
    int put = exchange(fd, make_request(OP_PUT, "br", "new")).status;
    EXPECT_TRUE(put == 200 || put == 249) << put;
    close(fd);
    stop_server(srv);

    ASSERT_EQ(unlink((back + "/filler").c_str()), 0); // the disk is sound again
    srv = start_server(fs, port);
    ASSERT_GT(srv.pid, 0);
    fd = connect_port(port);
    ASSERT_GE(fd, 0);
    message rep = exchange(fd, make_request(OP_GET, "br"));
    if (put == 200) {
        EXPECT_EQ(rep.status, 200) << "an acknowledged write was lost";
        EXPECT_EQ(value_of(rep), "new");
    } else {
        EXPECT_NE(rep.status, 200) << "served " << value_of(rep) << ", which no sync put on the disk";
    }
    rep = exchange(fd, make_request(OP_GET, "bd"));
    EXPECT_EQ(rep.status, 200);
    EXPECT_EQ(value_of(rep), "old");
    close(fd);
}

} // namespace
