// The package's maintainer script (packaging/postinst) run against stand-ins
// for the account and unit tools, which record what they are asked and behave as
// Debian's do: the machine's users, groups and folders are not touched.
#include "test_util.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sys/stat.h>
#include <sys/wait.h>

namespace {

// getent answers from FAKE_USERS and FAKE_GROUPS; useradd refuses
// --user-group when the group exists, as shadow's useradd does (status 9);
// every tool appends its command line to $FAKE_LOG.
const char *const tools[][2] = {
    {"getent", "echo \"getent $*\" >>\"$FAKE_LOG\"\n"
               "case \"$1\" in passwd) list=$FAKE_USERS ;; group) list=$FAKE_GROUPS ;; *) exit 2 ;; esac\n"
               "for n in $list; do [ \"$n\" = \"$2\" ] && { echo \"$2:x:999:999::/:/bin/false\"; exit 0; }; done\n"
               "exit 2\n"},
    {"useradd", "echo \"useradd $*\" >>\"$FAKE_LOG\"\n"
                "case \" $* \" in *' --user-group '*)\n"
                "  for n in $FAKE_GROUPS; do [ \"$n\" = kvstore ] && {\n"
                "    echo 'useradd: group kvstore exists - if you want to add this user to that group, use -g.' >&2;\n"
                "    exit 9; }; done ;; esac\n"
                "exit 0\n"},
    {"install", "echo \"install $*\" >>\"$FAKE_LOG\"\n"},
    {"ln", "echo \"ln $*\" >>\"$FAKE_LOG\"\n"},
    {"systemctl", "echo \"systemctl $*\" >>\"$FAKE_LOG\"\n"},
    // The machine's own would record an enablement under /var/lib/systemd.
    {"deb-systemd-helper", "echo \"deb-systemd-helper $*\" >>\"$FAKE_LOG\"\n"},
    {"deb-systemd-invoke", "echo \"deb-systemd-invoke $*\" >>\"$FAKE_LOG\"\n"},
};

TEST(Package, PostinstMakesTheUserWhateverGroupExists)
{
    struct {
        const char *name, *users, *groups;
        const char *useradd; // the useradd line expected, "" for none
    } cases[] = {
        {"neither", "", "", "useradd --system --user-group --home-dir /var/lib/kvstore --no-create-home"},
        {"group_alone", "", "kvstore", "useradd --system --gid kvstore --home-dir /var/lib/kvstore --no-create-home"},
        {"both", "kvstore", "kvstore", ""},
    };
    std::string dir = make_temp_dir();
    for (const auto &t : tools) {
        std::string path = dir + "/" + t[0];
        write_file(path, std::string("#!/bin/sh\n") + t[1]);
        ASSERT_EQ(chmod(path.c_str(), 0700), 0);
    }
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string log = dir + "/log";
        write_file(log, "");
        std::string cmd = cat("env -i PATH=", dir, ":/usr/bin:/bin FAKE_LOG=", log, " FAKE_USERS='", c.users,
                              "' FAKE_GROUPS='", c.groups, "' /bin/sh " KV_TEST_DIR "/../packaging/postinst configure 2>",
                              dir, "/stderr");
        int status = system(cmd.c_str());
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "status " << status << "\n" << read_file(dir + "/stderr");
        std::string calls = read_file(log);
        if (*c.useradd != '\0')
            EXPECT_NE(calls.find(c.useradd), std::string::npos) << calls;
        else
            EXPECT_EQ(calls.find("useradd"), std::string::npos) << calls;
        EXPECT_NE(calls.find("install -d -o kvstore -g kvstore -m 0750 /var/lib/kvstore\n"), std::string::npos) << calls;
    }
    remove_tree(dir);
}

} // namespace
