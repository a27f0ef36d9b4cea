// The empty key through the server: zeroed (deleted) records read as the empty
// key, so the cache must follow what storage finds for it.
#include "test_util.h"

#include <gtest/gtest.h>

#include <unistd.h>

TEST(EmptyKey, DeleteOfAnotherKeyChangesWhatTheEmptyKeyFinds)
{
    std::string dir = make_temp_dir();
    int port = free_port();
    write_settings(dir, port, 8, 2);
    server_proc srv = start_server(dir, port);
    ASSERT_GT(srv.pid, 0);
    int fd = connect_port(port);
    ASSERT_GE(fd, 0);

    struct step {
        int op;
        std::string key, value;
        int status;
        std::string got;
    } steps[] = {
        {OP_PUT, "bb", "first", STATUS_OK, "first"}, // record 0 of set 0
        {OP_PUT, "", "later", STATUS_OK, "later"},   // appended as record 1 of set 0
        {OP_GET, "", "", STATUS_OK, "later"},        // now cached
        {OP_DEL, "bb", "", STATUS_OK, ""},           // record 0 zeroed: the empty key's first match
        {OP_GET, "", "", STATUS_OK, ""},             // storage's answer, not the cached "later"
        {OP_GET, "bb", "", STATUS_NOT_FOUND, ""},
    };
    for (const step &s : steps) {
        message m = make_request(s.op, s.key, s.value);
        message r = exchange(fd, m);
        EXPECT_EQ((unsigned char)r.status, s.status) << s.op << " '" << s.key << "'";
        if (s.op == OP_GET && s.status == STATUS_OK) {
            EXPECT_EQ(value_of(r), s.got) << "GET '" << s.key << "'";
        }
    }
    close(fd);
    stop_server(srv);
    remove_tree(dir);
}
