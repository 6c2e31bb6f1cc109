/*
 * Exercises the sender's command-line parser through whole argument lists: the project and
 * discover commands, each option's value forms, defaults including those taken from the
 * environment, help handling, and the one-line error for each rejected input. ParseArgs puts a
 * program name first, so Parse sees the same argv layout as main. The fixture clears the
 * login-code variable and sets USER before each test, so the defaults do not depend on the shell
 * that runs the tests.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "sender/SendOptions.h"

namespace {

// The strings are taken by value and outlive the call, so the c_str pointers in argv stay valid
// while Parse runs.
bool ParseArgs(SendOptions& o, std::vector<std::string> args) {
    std::vector<const char*> argv{"kestrova-send"};
    for (const std::string& a : args) argv.push_back(a.c_str());
    return o.Parse(static_cast<int>(argv.size()), argv.data());
}

class SendOptionsTest : public ::testing::Test {
protected:
    void SetUp() override {
        unsetenv(SendOptions::kLoginCodeEnv);
        // USER set to tester is what ProjectDefaults expects as the default user.
        setenv("USER", "tester", 1);
    }
};

TEST_F(SendOptionsTest, ProjectWithEveryOption) {
    SendOptions o;
    // Both "--option value" and "--option=value" are accepted; the colour may carry a leading '#',
    // the size is written WIDTHxHEIGHT, and the duration may be fractional.
    ASSERT_TRUE(ParseArgs(o, {"project", "10.0.0.5", "--test-pattern", "--split", "3", "--prebuf", "500", "--ack",
                              "--login-code=1234", "--user", "alice", "--fps", "0", "--quality", "55", "--color",
                              "#FF0010", "--size", "640x360", "--frames", "7", "--duration", "2.5", "--show-input",
                              "--inject-input", "--command-port", "4443", "--image-port=4445", "--ack-window", "9",
                              "--quiet"}))
        << o.Error();
    EXPECT_EQ(o.command, SendOptions::Command::Project);
    EXPECT_EQ(o.host, "10.0.0.5");
    EXPECT_EQ(o.source, SendOptions::Source::TestPattern);
    EXPECT_EQ(o.split, 3);
    EXPECT_EQ(o.prebufMs, 500);
    EXPECT_TRUE(o.ack);
    EXPECT_EQ(o.loginCode, "1234");
    EXPECT_EQ(o.user, "alice");
    EXPECT_EQ(o.fps, 0);
    EXPECT_EQ(o.quality, 55);
    EXPECT_EQ(o.color, 0xFF0010u);
    EXPECT_EQ(o.width, 640);
    EXPECT_EQ(o.height, 360);
    EXPECT_EQ(o.frames, 7u);
    EXPECT_DOUBLE_EQ(o.durationSeconds, 2.5);
    EXPECT_TRUE(o.showInput);
    EXPECT_TRUE(o.injectInput);
    EXPECT_EQ(o.commandPort, 4443);
    EXPECT_EQ(o.imagePort, 4445);
    EXPECT_EQ(o.ackWindow, 9);
    EXPECT_TRUE(o.quiet);
}

TEST_F(SendOptionsTest, ProjectDefaults) {
    // With no --login-code given, the code comes from this environment variable, and the user
    // comes from USER.
    setenv(SendOptions::kLoginCodeEnv, "9876", 1);
    SendOptions o;
    ASSERT_TRUE(ParseArgs(o, {"project", "127.0.0.1", "--images", "/tmp/pics"})) << o.Error();
    // The defaults are split 0x80, no prebuffer, no acknowledgements, 30 fps and quality 80.
    EXPECT_EQ(o.split, 0x80);
    EXPECT_EQ(o.prebufMs, 0);
    EXPECT_FALSE(o.ack);
    EXPECT_EQ(o.fps, 30);
    EXPECT_EQ(o.quality, 80);
    EXPECT_EQ(o.user, "tester");
    EXPECT_EQ(o.loginCode, "9876");  // from the environment
    EXPECT_EQ(o.imageDir, "/tmp/pics");
    EXPECT_EQ(o.source, SendOptions::Source::Images);
}

TEST_F(SendOptionsTest, SplitSpellings) {
    // "0x80", "128" and "full" are three spellings of the same value, and 1 and 4 are accepted as
    // plain numbers; 5 and 0x81 are rejected among the bad cases.
    const std::pair<const char*, int> cases[] = {{"0x80", 0x80}, {"128", 0x80}, {"full", 0x80}, {"1", 1}, {"4", 4}};
    for (const auto& [text, want] : cases) {
        SendOptions o;
        ASSERT_TRUE(ParseArgs(o, {"project", "1.2.3.4", "--x11", "--split", text})) << text << ": " << o.Error();
        EXPECT_EQ(o.split, want) << text;
    }
}

TEST_F(SendOptionsTest, DiscoverOptions) {
    SendOptions o;
    // Repeated --to values are kept in the order given, in either spelling.
    ASSERT_TRUE(ParseArgs(o, {"discover", "--timeout", "0.5", "--to", "127.0.0.1", "--to=192.168.1.255"}))
        << o.Error();
    EXPECT_EQ(o.command, SendOptions::Command::Discover);
    EXPECT_DOUBLE_EQ(o.timeoutSeconds, 0.5);
    EXPECT_EQ(o.to, (std::vector<std::string>{"127.0.0.1", "192.168.1.255"}));
}

// --help or -h after a command succeeds without a host or a source, and HelpText follows that
// command; --help alone sets the Help command.
TEST_F(SendOptionsTest, HelpAfterACommandNeedsNothingElse) {
    SendOptions o;
    ASSERT_TRUE(ParseArgs(o, {"project", "--help"}));
    EXPECT_TRUE(o.help);
    EXPECT_NE(o.HelpText().find("--test-pattern"), std::string::npos);
    SendOptions d;
    ASSERT_TRUE(ParseArgs(d, {"discover", "-h"}));
    EXPECT_NE(d.HelpText().find("--timeout"), std::string::npos);
    SendOptions g;
    ASSERT_TRUE(ParseArgs(g, {"--help"}));
    EXPECT_EQ(g.command, SendOptions::Command::Help);
}

// The values sit at the accepted edges whose other side the bad cases show: quality 1 against 0,
// image port 65535, size 16x16 against 10x10.
TEST_F(SendOptionsTest, EveryHelpedOptionIsAccepted) {
    // Each option the project help text names parses (with a value where it takes one).
    const std::vector<std::vector<std::string>> uses = {
        {"--split", "2"}, {"--prebuf", "0"}, {"--ack"}, {"--ack-window", "1"}, {"--login-code", "x"},
        {"--user", "u"}, {"--fps", "240"}, {"--quality", "1"}, {"--size", "16x16"}, {"--color", "000000"},
        {"--frames", "1"}, {"--duration", "1"}, {"--show-input"}, {"--inject-input"}, {"--command-port", "1"},
        {"--image-port", "65535"}, {"--quiet"}, {"--verbose"}};
    const std::string help = SendOptions::ProjectHelp();
    for (const auto& u : uses) {
        EXPECT_NE(help.find(u[0]), std::string::npos) << u[0];
        std::vector<std::string> args{"project", "1.2.3.4", "--test-pattern"};
        args.insert(args.end(), u.begin(), u.end());
        SendOptions o;
        EXPECT_TRUE(ParseArgs(o, args)) << u[0] << ": " << o.Error();
    }
}

// One rejected command line, and a piece of text its error message must contain.
struct BadCase {
    std::vector<std::string> args;
    const char* mentions;
};

TEST_F(SendOptionsTest, BadCommandLinesGiveOneLine) {
    // The rejected edges are timeout 0, prebuf -1 and 65536, quality 0, size 10x10, frames 0 and
    // image port 0; the host must be an IPv4 literal, and only one source may be given.
    const BadCase cases[] = {
        {{}, "no command"},
        {{"fly"}, "unknown command 'fly'"},
        {{"--bogus"}, "unknown option '--bogus'"},
        {{"discover", "--timeout", "0"}, "--timeout"},
        {{"discover", "--timeout"}, "--timeout"},
        {{"discover", "--to", "300.1.1.1"}, "--to"},
        {{"discover", "extra"}, "unexpected argument 'extra'"},
        {{"project", "--test-pattern"}, "HOST is missing"},
        {{"project", "receiver.local", "--test-pattern"}, "not an IPv4 address"},
        {{"project", "1.2.3.4"}, "source is missing"},
        {{"project", "1.2.3.4", "--test-pattern", "--x11"}, "only one source"},
        {{"project", "1.2.3.4", "--x11", "--size", "800x600"}, "--size cannot be used with --x11"},
        {{"project", "1.2.3.4", "--test-pattern", "--split", "5"}, "--split"},
        {{"project", "1.2.3.4", "--test-pattern", "--split", "0x81"}, "--split"},
        {{"project", "1.2.3.4", "--test-pattern", "--prebuf", "65536"}, "--prebuf"},
        {{"project", "1.2.3.4", "--test-pattern", "--prebuf", "-1"}, "--prebuf"},
        {{"project", "1.2.3.4", "--test-pattern", "--fps", "12abc"}, "--fps"},
        {{"project", "1.2.3.4", "--test-pattern", "--quality", "0"}, "--quality"},
        {{"project", "1.2.3.4", "--test-pattern", "--color", "12345"}, "--color"},
        {{"project", "1.2.3.4", "--test-pattern", "--color", "GG0000"}, "--color"},
        {{"project", "1.2.3.4", "--test-pattern", "--size", "10x10"}, "--size"},
        {{"project", "1.2.3.4", "--test-pattern", "--login-code", "123456789"}, "--login-code"},
        {{"project", "1.2.3.4", "--test-pattern", "--user", std::string(52, 'u')}, "--user"},
        {{"project", "1.2.3.4", "--test-pattern", "--frames", "0"}, "--frames"},
        {{"project", "1.2.3.4", "--test-pattern", "--ack=yes"}, "--ack takes no value"},
        {{"project", "1.2.3.4", "--test-pattern", "--image-port", "0"}, "--image-port"},
        {{"project", "1.2.3.4", "--test-pattern", "--nope"}, "unknown option '--nope'"},
        {{"project", "1.2.3.4", "--test-pattern", "5.6.7.8"}, "unexpected argument"},
        {{"project", "1.2.3.4", "--images"}, "--images needs a directory"},
    };
    for (const BadCase& c : cases) {
        SendOptions o;
        std::string joined;
        for (const auto& a : c.args) joined += a + " ";
        EXPECT_FALSE(ParseArgs(o, c.args)) << joined;
        // Each error must name the offending input and stay on a single line.
        EXPECT_NE(o.Error().find(c.mentions), std::string::npos) << joined << "-> " << o.Error();
        EXPECT_EQ(o.Error().find('\n'), std::string::npos) << joined;
    }
}

}  // namespace
