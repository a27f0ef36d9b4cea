// kvtool on hand-made set files, and compact on a folder a real server wrote.
#include "SetFileTool.h"
#include "StorageHandler.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <map>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// A record from raw key and value field bytes (zero-padded to 256 each).
std::string rec(const std::string &key, const std::string &value)
{
    // The array starts uninitialised, so the two set_field calls must fill all 512 bytes between
    // them: the key in bytes 0 to 255, the value in bytes 256 to 511.
    char r[RECORD_SIZE];
    set_field(r, key);
    set_field(r + FIELD_SIZE, value);
    // The explicit length keeps the zero bytes. Built from the bare pointer, the string would end
    // at the first zero, and a record with the empty key would shrink to nothing.
    return std::string(r, RECORD_SIZE);
}

// Same bytes as rec("", ""), so to a lookup a deleted record looks like the empty key holding an
// empty value. Several expectations below rest on that.
const std::string Z(RECORD_SIZE, '\0'); // a deleted record

// Compared by content, since the other side is a std::string. It differs from "": an empty string
// makes a file of 0 bytes, while this marker makes no file at all.
const char *const MISSING = "<missing>";

void write_set_files(const std::string &dir, const std::string &f0, const std::string &f1)
{
    if (f0 != MISSING)
        write_file(dir + "/File0.txt", f0);
    if (f1 != MISSING)
        write_file(dir + "/File1.txt", f1);
}

} // namespace

TEST(Kvtool, StatAndCheckOnHandMadeSetFiles)
{
    // One pair of set files with what stat and check must say about it. In this table "bb" and "b"
    // belong to File0, "a" and "ab" to File1, and the empty key to File0.
    struct tcase {
        const char *name;
        std::string f0, f1;
        // The counts overlap. With File0 holding bb, Z, ("", "old"), Z, the first Z is the empty
        // key's reachable record, so only the last two records are unreachable. The last Z counts
        // as zeroed and as unreachable, which gives 1 + 2 + 2 over 4 records.
        std::string stat; // both lines
        // 0 when check finds no error, even if it prints notes or a file is missing; 1 as soon as
        // one file has an error.
        int check_rc;
        std::string check_says; // a line check prints
    } cases[] = {
        {"no set files", MISSING, MISSING, "File0.txt missing\nFile1.txt missing\n", 0, "File0.txt: missing (empty)"},
        {"deletes as the server leaves them: only the first empty-key record of File0 is reachable",
         rec("bb", "x") + Z + rec("", "old") + Z, Z + rec("a", "1"),
         "File0.txt size=2048 records=4 live=1 zeroed=2 unreachable=2 torn_tail=0\n"
         "File1.txt size=1024 records=2 live=1 zeroed=1 unreachable=1 torn_tail=0\n",
         0, "File0.txt: 0 errors, 0 notes"},
        {"the empty key holding a value is live", rec("", "v") + Z, rec("ab", "set 1 by its first byte"),
         "File0.txt size=1024 records=2 live=1 zeroed=1 unreachable=1 torn_tail=0\n"
         "File1.txt size=512 records=1 live=1 zeroed=0 unreachable=0 torn_tail=0\n",
         0, "File1.txt: 0 errors, 0 notes"},
        {"torn tail", rec("bb", "x") + "abc", "",
         "File0.txt size=515 records=1 live=1 zeroed=0 unreachable=0 torn_tail=3\n"
         "File1.txt size=0 records=0 live=0 zeroed=0 unreachable=0 torn_tail=0\n",
         1, "File0.txt: error: torn tail of 3 bytes at offset 512"},
        {"a key text with two records", rec("bb", "x") + rec(std::string("bb\0junk", 7), "y"), MISSING,
         "File0.txt size=1024 records=2 live=1 zeroed=0 unreachable=1 torn_tail=0\nFile1.txt missing\n", 1,
         "File0.txt: error: record 1 (offset 512): key \"bb\" repeats record 0; only the first is reachable"},
        {"a key in the other set's file", rec("a", "x"), rec("b", "y"),
         "File0.txt size=512 records=1 live=0 zeroed=0 unreachable=1 torn_tail=0\n"
         "File1.txt size=512 records=1 live=0 zeroed=0 unreachable=1 torn_tail=0\n",
         1, "File1.txt: error: record 0 (offset 0): key \"b\" belongs in File0.txt"},
        {"the empty key with a value in File1", MISSING, rec("", "v"),
         "File0.txt missing\nFile1.txt size=512 records=1 live=0 zeroed=0 unreachable=1 torn_tail=0\n", 1,
         "File1.txt: error: record 0 (offset 0): key \"\" belongs in File0.txt"},
        {"bytes after a terminator are only noted", rec(std::string("bb\0k", 4), std::string("v\0w", 3)), "",
         "File0.txt size=512 records=1 live=1 zeroed=0 unreachable=0 torn_tail=0\n"
         "File1.txt size=0 records=0 live=0 zeroed=0 unreachable=0 torn_tail=0\n",
         0, "File0.txt: note: record 0 (offset 0): bytes after the terminator of its key and value"},
    };
    for (const tcase &c : cases) {
        SCOPED_TRACE(c.name);
        std::string dir = make_temp_dir();
        write_set_files(dir, c.f0, c.f1);
        // stat reports and does not judge: it exits 0 for torn, misplaced and missing files alike,
        // and its whole output is compared.
        tool_result st = run_tool({"stat", dir});
        EXPECT_EQ(st.rc, 0) << st.err;
        EXPECT_EQ(st.out, c.stat);
        tool_result ck = run_tool({"check", dir});
        EXPECT_EQ(ck.rc, c.check_rc) << ck.out << ck.err;
        // check may print other lines too, so one is searched for. The added newline makes sure
        // the message ends where the table says it does.
        EXPECT_NE(ck.out.find(c.check_says + "\n"), std::string::npos) << ck.out;
        remove_tree(dir);
    }
}

TEST(Kvtool, UsageAndIoErrorsExit2NamingTheFile)
{
    std::string dir = make_temp_dir();
    struct tcase {
        std::vector<std::string> args;
        // A part of the error output, not all of it; the folder's name is in it because it differs
        // on each run.
        std::string err_says;
    } cases[] = {
        {{}, "usage: kvtool"},
        {{"stat"}, "usage: kvtool"},
        {{"frob", dir}, "usage: kvtool"},
        {{"dump", dir, "extra"}, "usage: kvtool"},
        {{"check", dir + "/none"}, dir + "/none: No such file or directory"},
        {{"stat", dir}, dir + "/File0.txt: not a regular file"}, // made below
    };
    // A directory in place of File0.txt serves the last case. It has to exist before the loop
    // runs.
    ASSERT_EQ(mkdir((dir + "/File0.txt").c_str(), 0700), 0);
    for (const tcase &c : cases) {
        tool_result r = run_tool(c.args);
        EXPECT_EQ(r.rc, 2) << c.err_says;
        EXPECT_NE(r.err.find(c.err_says), std::string::npos) << r.err;
    }
    // Help that was asked for goes to standard output with exit 0, whereas the usage text after a
    // wrong call goes to the error output with exit 2.
    tool_result help = run_tool({"--help"});
    EXPECT_EQ(help.rc, 0);
    EXPECT_NE(help.out.find("\\xHH"), std::string::npos) << "the usage documents the dump escaping";
    remove_tree(dir);
}

TEST(Kvtool, DumpRoundTripsEveryByteValue)
{
    // Keys and values together hold every byte 1..255 at every position
    // class. live holds raw fields: the dump shows each up to its terminator.
    std::vector<std::pair<std::string, std::string>> live;
    // 255 bytes, the longest text that still leaves room for a terminator in a 256-byte field.
    // Byte 0 is left out because it would end the text.
    std::string all;
    for (int b = 1; b < 256; b++)
        all += (char)b;
    live.push_back({"", all}); // the empty key: first empty-key record of File0
    // The byte under test is both first and last in its key, which also makes the keys distinct.
    // The value is the same 255 bytes rotated to start at that byte: for b = 3 it runs 3 to 255,
    // then 1, 2.
    for (int b = 1; b < 256; b++) {
        std::string key = std::string(1, (char)b) + "k" + std::string(1, (char)b);
        live.push_back({key, all.substr((size_t)b - 1) + all.substr(0, (size_t)b - 1)});
    }
    // The key fills its field up to the terminator. The value holds a real backslash followed by
    // x41, so the dump has to escape the backslash for the text to come back unchanged.
    live.push_back({all, "\\x41 is no escape here"});
    // The lengths 11 and 12 count the embedded zero byte; without them both strings would stop
    // there and the hidden part would never reach the file.
    live.push_back({std::string("tail\0hidden", 11), std::string("shown\0hidden", 12)});
    std::string files[setSize];
    for (const auto &[key, value] : live) {
        std::string r = rec(key, value);
        // Appending in the order of live makes the file order of each set follow that list, which
        // the expected output below relies on.
        files[set_of(r.data())] += r;
    }
    // Deleted and unreachable records are not live.
    files[0] += Z + rec(live[1].first, "a later copy");
    // Whichever set live[1] belongs to, one of its two extra copies repeats a key and the other
    // lies in the wrong file, so neither may be dumped. The Z in File0 comes after the empty key's
    // own record, and the Z here is in the wrong file for the empty key.
    files[1] = Z + files[1] + rec(live[1].first, "the other set's key");
    std::string dir = make_temp_dir();
    write_set_files(dir, files[0], files[1]);
    tool_result d = run_tool({"dump", dir});
    ASSERT_EQ(d.rc, 0) << d.err;

    std::vector<std::pair<std::string, std::string>> want;
    // The pairs go through c_str() to cut them at their first zero byte, since the dump shows
    // "tail" and "shown" without the hidden bytes.
    for (unsigned s = 0; s < setSize; s++) // the dump's order: File0 then File1, each in file order
        for (const auto &kv : live)
            if (set_of(rec(kv.first, "").data()) == s)
                want.push_back({kv.first.c_str(), kv.second.c_str()});
    std::vector<std::pair<std::string, std::string>> got;
    size_t start = 0;
    // start moves past each newline, so after the loop it equals the output's size only if nothing
    // follows the last newline.
    for (size_t nl; (nl = d.out.find('\n', start)) != std::string::npos; start = nl + 1) {
        std::string line = d.out.substr(start, nl - start);
        size_t tab = line.find('\t');
        ASSERT_NE(tab, std::string::npos) << line;
        // A tab separates key from value, so a line may hold just one. Byte 9 occurs in the data
        // and must therefore arrive escaped.
        ASSERT_EQ(line.find('\t', tab + 1), std::string::npos) << line;
        // Only printable ASCII and the separator may appear. Bytes from 0x80 up fail this whether
        // char is signed or not.
        for (char c : line)
            ASSERT_TRUE(c == '\t' || (c >= 0x20 && c <= 0x7e)) << line;
        std::string key, value;
        ASSERT_TRUE(dump_unescape(line.substr(0, tab), key)) << line;
        ASSERT_TRUE(dump_unescape(line.substr(tab + 1), value)) << line;
        got.push_back({key, value});
    }
    EXPECT_EQ(start, d.out.size()) << "output ends with a newline";
    EXPECT_EQ(got, want);
    remove_tree(dir);

    // In order: a lone backslash, one hex digit too few, a digit that is not hex, an unknown
    // escape, a raw tab and a raw byte outside ASCII. The reader must refuse what the dump would
    // not write.
    for (const char *bad : {"\\", "\\x4", "\\xg0", "\\n", "a\tb", "\xff"}) {
        std::string text;
        EXPECT_FALSE(dump_unescape(bad, text)) << bad;
    }
}

namespace {

// Every GET answer of a server started on dir, by key: the status and the
// reply's value field, escaped, without its trailing zero padding.
std::map<std::string, std::string> all_answers(const std::string &dir, const std::vector<std::string> &keys)
{
    std::map<std::string, std::string> answers;
    int port = free_port();
    write_settings(dir, port, 8, 2);
    server_proc srv = start_server(dir, port);
    // EXPECT and a plain return, because ASSERT works only in functions returning void. The caller
    // notices the empty map by its size.
    EXPECT_GT(srv.pid, 0);
    if (srv.pid <= 0)
        return answers;
    int fd = connect_port(port);
    EXPECT_GE(fd, 0);
    for (const std::string &k : keys) {
        message r = exchange(fd, make_request(OP_GET, k));
        // Trimming from the end instead of stopping at the first zero keeps bytes that follow a
        // terminator, so a change in those shows up as well.
        size_t len = FIELD_SIZE;
        while (len > 0 && r.value[len - 1] == '\0')
            len--;
        // The cast matters: where char is signed, status 200 would print as -56.
        answers[k] = std::to_string((unsigned char)r.status) + " " + dump_escape(r.value, len);
    }
    close(fd);
    // The server must be gone before the caller goes on, since compact refuses to run while a set
    // file is locked.
    stop_server(srv);
    return answers;
}

} // namespace

TEST(Kvtool, CompactKeepsEveryAnswerOfAServer)
{
    std::string dir = make_temp_dir();
    int port = free_port();
    write_settings(dir, port, 8, 2);
    server_proc srv = start_server(dir, port);
    ASSERT_GT(srv.pid, 0);
    int fd = connect_port(port);
    ASSERT_GE(fd, 0);
    // The loops below start at index 2, so the empty key is handled separately and the second key
    // is asked for without ever being put.
    std::vector<std::string> keys = {"", "never stored", "a", "b", "ab"};
    for (int i = 0; i < 40; i++)
        keys.push_back(cat("key", i));
    auto send = [&](int op, const std::string &k, const std::string &v) {
        message r = exchange(fd, make_request(op, k, v));
        EXPECT_EQ((unsigned char)r.status, STATUS_OK) << op << " " << k;
    };
    for (size_t i = 2; i < keys.size(); i++)
        send(OP_PUT, keys[i], "v1-" + keys[i]);
    send(OP_PUT, "", "empty key's value"); // appended: no record is empty yet
    // Deletes indexes 2, 5, 8 and so on, that is "a", "key0", "key3". The next loop stores every
    // second one of them again, so "a" and "key3" return while "key0" stays deleted.
    for (size_t i = 2; i < keys.size(); i += 3) // zeroes records ahead of it
        send(OP_DEL, keys[i], "");
    for (size_t i = 2; i < keys.size(); i += 6)
        send(OP_PUT, keys[i], "v2-" + keys[i]);
    close(fd);
    stop_server(srv);

    // What no lookup reaches: later copies, the other set's keys, deleted
    // records, an empty key with a value in File1, and torn tails; the ghosts'
    // first copies are new keys, so they stay.
    std::string extra[setSize];
    // key4 and key5 sit at indexes 9 and 10, which the delete loop skips, and "a" was stored
    // again. These and "b" therefore have a record already, and both appended copies are out of
    // reach. The ghosts have none, so their copy in the right file is found.
    for (const char *k : {"key4", "key5", "a", "b", "ghost0", "ghost1"}) {
        std::string r = rec(k, std::string("appended ") + k);
        unsigned s = set_of(r.data());
        extra[s] += r;            // a later copy in its own set
        extra[1 - s] += r;        // and one in the other set's file
    }
    // The partial record must come last in each file: whole records appended after it would no
    // longer start at a multiple of 512.
    extra[0] += Z + rec("", "later empty key") + "torn";
    extra[1] += Z + rec("", "empty key in File1") + std::string(100, 'x');
    for (unsigned s = 0; s < setSize; s++)
        write_file(dir + "/File" + std::to_string(s) + ".txt",
                   read_file(dir + "/File" + std::to_string(s) + ".txt") + extra[s]);
    // Added only now, so that the loops above did not store them through the server.
    keys.push_back("ghost0");
    keys.push_back("ghost1");

    std::map<std::string, std::string> before = all_answers(dir, keys);
    // The keys are distinct, so equal sizes mean each was answered. A server that failed to start
    // gives an empty map and stops the test here.
    ASSERT_EQ(before.size(), keys.size());
    // The put of "empty key's value" is hidden by a record zeroed later but lying ahead of it,
    // because a lookup takes the first match. compact has to keep that zeroed record; dropping it
    // would bring the old value back.
    EXPECT_EQ(before[""], "200 ") << "the first zeroed record answers the empty key";

    tool_result c = run_tool({"compact", dir});
    ASSERT_EQ(c.rc, 0) << c.err;
    EXPECT_NE(c.out.find("File0.txt: bytes "), std::string::npos) << c.out;
    EXPECT_NE(c.out.find(", torn-tail-bytes 100\n"), std::string::npos) << c.out;
    tool_result st = run_tool({"stat", dir});
    // The text runs on into the next line's start, which ties the match to File0's line. The next
    // check begins its search at File1.txt for the same reason.
    EXPECT_NE(st.out.find("unreachable=0 torn_tail=0\nFile1.txt"), std::string::npos) << st.out;
    EXPECT_NE(st.out.find("unreachable=0 torn_tail=0\n", st.out.find("File1.txt")), std::string::npos) << st.out;
    EXPECT_EQ(run_tool({"check", dir}).rc, 0);
    EXPECT_EQ(file_size(dir + "/File0.txt.compact"), -1);

    // A second server reads the compacted folder, so these answers come from the files and not
    // from the first server's memory.
    std::map<std::string, std::string> after = all_answers(dir, keys);
    for (const std::string &k : keys)
        EXPECT_EQ(after[k], before[k]) << "GET '" << k << "'";
    remove_tree(dir);
}

TEST(Kvtool, CompactRefusesWhileASetFileIsLockedAndChangesNothing)
{
    std::string dir = make_temp_dir();
    // Both files have something to drop and File1 is the locked one. A tool that rewrote File0
    // before trying File1's lock would be caught.
    std::string f0 = rec("bb", "x") + rec("bb", "dropped by compact") + "torn";
    std::string f1 = rec("a", "x") + rec("a", "dropped by compact");
    write_set_files(dir, f0, f1);
    // Locked through a descriptor of its own, as a server holds it: flock
    // conflicts between open file descriptions, also within one process.
    int held = open((dir + "/File1.txt").c_str(), O_RDONLY);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);

    tool_result r = run_tool({"compact", dir});
    EXPECT_EQ(r.rc, 2);
    EXPECT_NE(r.err.find(dir + "/File1.txt is in use"), std::string::npos) << r.err;
    EXPECT_EQ(read_file(dir + "/File0.txt"), f0) << "no file changes before every lock is held";
    EXPECT_EQ(read_file(dir + "/File1.txt"), f1);
    EXPECT_EQ(file_size(dir + "/File0.txt.compact"), -1);

    // Closing the only descriptor of that open file releases the lock. The same command must now
    // succeed, which shows that the lock alone caused the refusal.
    close(held);
    r = run_tool({"compact", dir});
    EXPECT_EQ(r.rc, 0) << r.err;
    // One record of 512 bytes is left: the first copy stays, while the later copy and the 4 torn
    // bytes go.
    EXPECT_EQ(read_file(dir + "/File0.txt"), rec("bb", "x"));
    EXPECT_EQ(read_file(dir + "/File1.txt"), rec("a", "x"));
    remove_tree(dir);
}

TEST(Kvtool, CompactLeavesCleanAndMissingFilesAlone)
{
    std::string dir = make_temp_dir();
    // Z is the first record with the empty key in File0, so a lookup reaches it and it is no
    // waste: all 1024 bytes stay.
    write_set_files(dir, rec("bb", "x") + Z, MISSING);
    tool_result r = run_tool({"compact", dir});
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.out, "File0.txt: bytes 1024, nothing to drop\nFile1.txt: missing, skipped\n");
    EXPECT_EQ(file_size(dir + "/File0.txt"), 1024);
    // A missing set file is skipped, not created empty.
    EXPECT_EQ(file_size(dir + "/File1.txt"), -1);
    remove_tree(dir);
}

TEST(Kvtool, CompactNeverWritesThroughALinkNorReplacesOne)
{
    // What is put in the folder before compact runs: a link under the temporary name, a plain file
    // under that name, or a link as the set file itself.
    enum plant { LINKED_TEMPORARY, LEFTOVER_TEMPORARY, LINKED_SET_FILE };
    struct tcase {
        const char *name;
        plant setup;
        int rc;
        std::string err_says; // "OTHER" stands for the other folder
    } cases[] = {
        {"a .compact planted as a link to another file is refused", LINKED_TEMPORARY, 2,
         "File0.txt.compact exists and is a symlink, not a leftover of compact"},
        {"a regular .compact left by a crash is replaced", LEFTOVER_TEMPORARY, 0, ""},
        {"a set file linked to another disk is refused, naming the target", LINKED_SET_FILE, 2,
         "File0.txt is a symlink to OTHER/File0.txt; compact refused, nothing changed"},
    };
    // The repeated key gives compact something to drop, so a refusal can be told apart from having
    // nothing to do.
    const std::string f0 = rec("bb", "x") + rec("bb", "dropped by compact");
    for (const tcase &c : cases) {
        SCOPED_TRACE(c.name);
        std::string dir = make_temp_dir(), other = make_temp_dir();
        // Written in every case but linked to only in the first. Its content shows whether compact
        // wrote through the planted link.
        const std::string victim = other + "/victim";
        write_file(victim, "not a set file");
        if (c.setup == LINKED_SET_FILE) {
            write_file(other + "/File0.txt", f0);
            ASSERT_EQ(symlink((other + "/File0.txt").c_str(), (dir + "/File0.txt").c_str()), 0);
        } else {
            write_file(dir + "/File0.txt", f0);
        }
        if (c.setup == LINKED_TEMPORARY) {
            ASSERT_EQ(symlink(victim.c_str(), (dir + "/File0.txt.compact").c_str()), 0);
        }
        if (c.setup == LEFTOVER_TEMPORARY)
            write_file(dir + "/File0.txt.compact", "half written");

        tool_result r = run_tool({"compact", dir});
        EXPECT_EQ(r.rc, c.rc) << r.err;
        std::string says = c.err_says;
        // The real folder name is known only at run time, so it replaces the 5 letters of the
        // placeholder here.
        if (size_t at = says.find("OTHER"); at != std::string::npos)
            says.replace(at, 5, other);
        EXPECT_NE(r.err.find(says), std::string::npos) << r.err;
        EXPECT_EQ(read_file(victim), "not a set file");
        struct stat st;
        // lstat describes the link itself; stat would follow it and report a regular file.
        ASSERT_EQ(lstat((dir + "/File0.txt").c_str(), &st), 0);
        EXPECT_EQ(S_ISLNK(st.st_mode), c.setup == LINKED_SET_FILE) << "the link stays a link";
        // For the linked set file this reads through the link, so it also proves that the target
        // in the other folder kept its content.
        EXPECT_EQ(read_file(dir + "/File0.txt"), c.rc == 0 ? rec("bb", "x") : f0);
        bool planted_link = lstat((dir + "/File0.txt.compact").c_str(), &st) == 0 && S_ISLNK(st.st_mode);
        EXPECT_EQ(planted_link, c.setup == LINKED_TEMPORARY) << "left where it was";
        // In the other two cases nothing may remain under the temporary name: the leftover has
        // been used up, and the refusal of the linked set file leaves none behind.
        if (c.setup != LINKED_TEMPORARY) {
            EXPECT_EQ(file_size(dir + "/File0.txt.compact"), -1);
        }
        if (c.setup == LINKED_SET_FILE) {
            EXPECT_EQ(run_tool({"stat", dir}).rc, 0) << "the other commands follow the link, as the server does";
        }
        remove_tree(dir);
        remove_tree(other);
    }
}

TEST(Kvtool, CompactKeepsOwnerGroupAndMode)
{
    std::string dir = make_temp_dir();
    std::string path = dir + "/File0.txt";
    // The first Z is reachable and stays, the second is dropped. Without it compact would have
    // nothing to do, and the checks on owner and mode would prove little.
    write_file(path, rec("bb", "x") + Z + Z);
    // As root (how an administrator runs it), a file the service's user owns.
    uid_t uid = geteuid() == 0 ? 4321 : geteuid();
    // Only root may give a file to other ids. Any other user passes its own, so a lost owner shows
    // up only when the test runs as root.
    gid_t gid = geteuid() == 0 ? 4322 : getegid();
    ASSERT_EQ(chown(path.c_str(), uid, gid), 0);
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    tool_result r = run_tool({"compact", dir});
    ASSERT_EQ(r.rc, 0) << r.err;
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 2 * RECORD_SIZE) << "compacted";
    EXPECT_EQ(st.st_uid, uid);
    EXPECT_EQ(st.st_gid, gid);
    // The mask removes the file type bits, which st_mode also carries.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    remove_tree(dir);
}

TEST(Kvtool, EveryCommandRefusesASetFileThatIsNotARegularFileWithoutWaiting)
{
    std::string dir = make_temp_dir();
    // Opening a FIFO for reading normally blocks until a writer appears, so a command that opens
    // it without care would hang here.
    ASSERT_EQ(mkfifo((dir + "/File0.txt").c_str(), 0600), 0); // no writer will ever open it
    for (const char *command : {"stat", "check", "dump", "compact"}) {
        SCOPED_TRACE(command);
        // In a child with an alarm: a command that waits on the FIFO is killed.
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // SIGALRM ends the process by default, so the parent sees a death by signal and no
            // normal exit. That also bounds the waitpid below.
            alarm(10);
            tool_result r = run_tool({command, dir});
            // A failed EXPECT in the child would not reach the parent's results, so the verdict
            // travels as the exit status: 0 refused as expected, 1 anything else.
            bool refused = r.rc == 2 && r.err.find(dir + "/File0.txt: not a regular file (a FIFO)") != std::string::npos;
            _exit(refused ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status)) << "still waiting after 10 s";
        // WEXITSTATUS means something only after a normal exit; -1 stands in for a killed child
        // and fails the comparison.
        EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0) << "exit 2 with the refusal";
    }
    remove_tree(dir);
}
