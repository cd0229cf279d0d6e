// The HTTP-post interface: its text helpers, and (Linux) libcurl against a real ClickHouse.
#include "HttpPost.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#ifndef _WIN32
#include "ClickHouseServer.h"
#include "TempDir.h"

#include <dirent.h>

#include <fstream>
#include <set>
#endif

using namespace tessel;

// Only ASCII letters, digits and -._~ pass through. Every other byte, including NUL and 0xFF,
// becomes % followed by two uppercase hex digits.
TEST(HttpTextTest, UrlEncodeKeepsOnlyUnreservedBytes) {
    EXPECT_EQ(UrlEncode("INSERT INTO t FORMAT TabSeparated"),
              "INSERT%20INTO%20t%20FORMAT%20TabSeparated");
    EXPECT_EQ(UrlEncode("aZ09-._~"), "aZ09-._~");
    // The explicit length of 8 keeps the embedded NUL inside the string instead of ending it
    // there.
    EXPECT_EQ(UrlEncode(std::string("&=?/%+\0\xFF", 8)), "%26%3D%3F%2F%25%2B%00%FF");
}

TEST(HttpTextTest, BasicAuthorizationIsBase64OfUserColonPassword) {
    // The cases cover every base64 padding: "a:" is 2 bytes and gets one '=', "ab:c" is 4 bytes
    // and gets "==", and "ab:cd" is 5 bytes and gets one '='. The last case passes a UTF-8
    // password byte for byte.
    const std::pair<std::pair<const char*, const char*>, const char*> cases[] = {
        {{"Aladdin", "open sesame"}, "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ=="}, // RFC 7617
        {{"a", ""}, "Basic YTo="},
        {{"ab", "c"}, "Basic YWI6Yw=="},
        {{"ab", "cd"}, "Basic YWI6Y2Q="},
        {{"tessel", "p\xC3\xA4ss"}, "Basic dGVzc2VsOnDDpHNz"},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(BasicAuthorization(in.first, in.second), out) << in.first << ":" << in.second;
}

TEST(HttpTextTest, UrlWithQueryUsesTheRightSeparator) {
    // The query is joined with '?' when the URL has none and with '&' after an existing one. An
    // empty query leaves the URL as it is.
    EXPECT_EQ(UrlWithQuery("http://h:8123/", "query=x"), "http://h:8123/?query=x");
    EXPECT_EQ(UrlWithQuery("http://h:8123/?database=logs", "query=x"),
              "http://h:8123/?database=logs&query=x");
    EXPECT_EQ(UrlWithQuery("http://h/", ""), "http://h/");
}

TEST(HttpTextTest, BadUrlsAreRefusedWithTheirReason) {
    EXPECT_NO_THROW(CheckHttpUrl("http://127.0.0.1:8123/"));
    EXPECT_NO_THROW(CheckHttpUrl("https://logs.example:8443/?database=x"));
    EXPECT_NO_THROW(CheckHttpUrl("http://[::1]:8123"));
    // "passwords" is a different parameter name, and "#password=x" sits in the fragment, so
    // neither counts as a password parameter.
    EXPECT_NO_THROW(CheckHttpUrl("http://h/?user=writer&passwords=1#password=x"));
    const std::pair<const char*, const char*> cases[] = {
        {"ftp://h/", "\"ftp://h/\" is not an http:// or https:// URL"},
        {"127.0.0.1:8123", "\"127.0.0.1:8123\" is not an http:// or https:// URL"},
        {"http://", "\"http://\" names no host"},
        {"http://:8123/", "\"http://:8123/\" names no host"},
        // Secrets are refused without repeating them.
        {"http://u:secret@h/", "The URL holds a user name or password: give the user as a "
                               "setting and the password in its file"},
        {"ftp://u:secret@h/", "The URL holds a user name or password: give the user as a "
                              "setting and the password in its file"},
        {"http://h/?database=x&Password=secret", "The URL holds a password parameter: give the "
                                                 "user as a setting and the password in its file"},
        {"http://h/?password", "The URL holds a password parameter: give the user as a setting "
                               "and the password in its file"},
    };
    for (const auto& [url, message] : cases) {
        try {
            CheckHttpUrl(url);
            ADD_FAILURE() << url << " was accepted";
        } catch (const EHttpError& e) {
            EXPECT_EQ(e.Message(), message);
        }
        // CreateHttpPost checks its URL too, so each bad URL fails before any connection is made.
        EXPECT_THROW(CreateHttpPost({url, {}, {}}), EHttpError) << url;
    }
}

#ifndef _WIN32

namespace {

using tessel::testing::TClickHouseServer;
using tessel::testing::TTempDir;

// The inodes of this process's TCP sockets connected to Port on 127.0.0.1.
std::set<std::string> ConnectionsTo(int Port) {
    std::set<std::string> ours;
    // Each open descriptor that is a socket links to "socket:[inode]"; substr(8, size - 9) cuts
    // off the 8-character prefix and the closing bracket, so "socket:[12345]" gives "12345".
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (const dirent* e = ::readdir(d)) {
            char target[64] = {};
            const std::string link = std::string("/proc/self/fd/") + e->d_name;
            if (::readlink(link.c_str(), target, sizeof target - 1) > 0 &&
                std::string(target).starts_with("socket:["))
                ours.insert(std::string(target).substr(8, std::string(target).size() - 9));
        }
        ::closedir(d);
    }
    std::set<std::string> result;
    std::ifstream tcp("/proc/self/net/tcp");
    std::string line;
    char want[16];
    // /proc/self/net/tcp writes the address as it is stored in memory and the port as 4 uppercase
    // hex digits; on a little-endian host port 8123 gives "0100007F:1FBB".
    std::snprintf(want, sizeof want, "0100007F:%04X", Port);
    while (std::getline(tcp, line)) {
        std::istringstream in(line);
        std::string sl, local, remote, st, q, tr, retr, uid, timeout, inode;
        in >> sl >> local >> remote >> st >> q >> tr >> retr >> uid >> timeout >> inode;
        // State "01" is an established connection, and the inode must belong to this process, so
        // the count covers only the client sockets held here.
        if (remote == want && st == "01" && ours.count(inode)) result.insert(inode);
    }
    return result;
}

} // namespace

TEST(HttpPostTest, PostsToClickHouseOverOneKeptConnection) {
    TESSEL_SKIP_WITHOUT_CLICKHOUSE();
    TTempDir dir("http-ch");
    TClickHouseServer server(dir.Path());
    server.Start();
    auto http = CreateHttpPost({server.Url(), {}, {}});

    THttpReply reply = http->Post({}, "CREATE TABLE t (s String) ENGINE = Memory");
    ASSERT_EQ(reply.Status, 200) << reply.Body;
    const std::set<std::string> first = ConnectionsTo(server.HttpPort());
    // Exactly one established connection after the first post; the loop below must keep reusing
    // it.
    ASSERT_EQ(first.size(), 1u);

    // The statement in the query string, the rows in the body.
    for (int i = 0; i < 20; ++i) {
        reply = http->Post("query=" + UrlEncode("INSERT INTO t FORMAT TabSeparated"),
                           "row " + std::to_string(i) + "\\t\\\\\n");
        ASSERT_EQ(reply.Status, 200) << reply.Body;
    }
    EXPECT_EQ(ConnectionsTo(server.HttpPort()), first) << "a new connection was opened";
    // The C++ literal holds a real tab and four backslashes. The SQL string literal turns them
    // into two, and LIKE reads those two as one escaped backslash, so all 20 rows match.
    reply = http->Post({}, "SELECT count(), countIf(s LIKE 'row %\t\\\\\\\\') FROM t");
    EXPECT_EQ(reply.Status, 200);
    EXPECT_EQ(reply.Body, "20\t20\n");

    // An error is a reply, with ClickHouse's code in its body.
    reply = http->Post({}, "SELECT * FROM no_such_table");
    EXPECT_TRUE(reply.Status == 500 || reply.Status == 404) << reply.Status; // 404: newer servers
    // A server error comes back as a normal reply with a status and ClickHouse's error text in the
    // body; it does not throw.
    EXPECT_NE(reply.Body.find("Code: 60"), std::string::npos) << reply.Body;
    server.Stop();
}

TEST(HttpPostTest, SendsTheUserAndPasswordAsBasicAuthorization) {
    TESSEL_SKIP_WITHOUT_CLICKHOUSE();
    TTempDir dir("http-auth");
    // The password holds a quote and a backslash, so a successful login shows that the Basic
    // header carries them unchanged.
    TClickHouseServer server(dir.Path(), {},
                             "<users><writer><password>s3cr'et\\</password><networks><ip>::1</ip>"
                             "<ip>127.0.0.1</ip></networks><profile>default</profile><quota>"
                             "default</quota></writer></users>");
    server.Start();
    const auto ask = [&](const char* User, const char* Password) {
        // Each call builds a new poster, because the user and password are given when the poster
        // is created.
        return CreateHttpPost({server.Url(), User, Password})
            ->Post({}, "SELECT user FROM system.processes");
    };
    const THttpReply good = ask("writer", "s3cr'et\\");
    EXPECT_EQ(good.Status, 200) << good.Body;
    // system.processes lists the running query itself, so its user column shows which user the
    // server accepted.
    EXPECT_EQ(good.Body, "writer\n");
    const THttpReply bad = ask("writer", "wrong");
    EXPECT_NE(bad.Status, 200);
    EXPECT_NE(bad.Body.find("Code: 193"), std::string::npos) << bad.Body;
    server.Stop();
}

TEST(HttpPostTest, NoServerIsAnErrorAndAStoppedOneIsFoundAgainAfterItsRestart) {
    TESSEL_SKIP_WITHOUT_CLICKHOUSE();
    TTempDir dir("http-restart");
    TClickHouseServer server(dir.Path());
    auto http = CreateHttpPost(
        {server.Url(), {}, {}, std::chrono::milliseconds(2000), std::chrono::milliseconds(5000)});
    try {
        http->Post({}, "SELECT 1");
        ADD_FAILURE() << "a reply from a server that does not run";
    } catch (const EHttpError& e) {
        // With no server, Post throws EHttpError instead of returning a reply, and the message
        // starts with the URL it tried.
        EXPECT_TRUE(e.Message().starts_with("No answer from " + server.Url() + ": "))
            << e.Message();
    }
    server.Start();
    EXPECT_EQ(http->Post({}, "SELECT 1").Body, "1\n");
    server.Stop();
    // After Stop the kept connection is gone, so this post throws. After the restart the same
    // poster connects again instead of holding on to the dead connection.
    EXPECT_THROW(http->Post({}, "SELECT 2"), EHttpError);
    server.Start();
    EXPECT_EQ(http->Post({}, "SELECT 3").Body, "3\n");
    server.Stop();
}

#endif
