/*
 * Table-driven tests for command-line parsing and the port failure hint. Each case feeds an
 * argument list to a fresh AppOptions and checks the returned action; error cases only require a
 * non-empty error text, while other cases check the fields the arguments set. Further tests check
 * that the help text names every option and that a fallback code file readable by group or others
 * is refused without echoing its content. The last tests check how PortHint words privileged and
 * in-use ports.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "app/AppOptions.h"
#include "app/PortHint.h"

namespace {

AppOptions::Action ParseArgs(AppOptions& o, std::vector<const char*> args) {
    // Parse expects argv[0] to be the program name, so one is prepended; args is taken by value,
    // so the caller's list is untouched.
    args.insert(args.begin(), "kestrova-receiver");
    return o.Parse(int(args.size()), args.data());
}

TEST(AppOptions, Cases) {
    using A = AppOptions::Action;
    struct Case {
        std::vector<const char*> args;
        A action;
        bool headless, log;
        std::string snapshot;
    } cases[] = {
        {{}, A::Run, false, false, ""},
        {{"--headless"}, A::Run, true, false, ""},
        {{"--headless", "--log"}, A::Run, true, true, ""},
        {{"--snapshot", "out.png", "--headless"}, A::Run, true, false, "out.png"},
        {{"--snapshot=a.png"}, A::Run, false, false, "a.png"},
        {{"--snapshot"}, A::Error, false, false, ""},
        {{"--snapshot="}, A::Error, false, false, ""},
        {{"--bogus"}, A::Error, false, false, ""},
        {{"--headless", "--help"}, A::Help, true, false, ""},
        {{"--window"}, A::Run, false, false, ""},
        {{"-h"}, A::Help, false, false, ""},
        {{"--version"}, A::Version, false, false, ""},
    };
    // Rows show that a bare --snapshot, an empty --snapshot= and an unknown option are errors, and
    // that --help after --headless yields Help with headless still set.
    for (const Case& c : cases) {
        AppOptions o;
        // Rows are labelled by their first argument only.
        std::string name = c.args.empty() ? "(none)" : c.args[0];
        EXPECT_EQ(ParseArgs(o, c.args), c.action) << name;
        EXPECT_EQ(o.headless, c.headless) << name;
        EXPECT_EQ(o.consoleLog, c.log) << name;
        EXPECT_EQ(o.snapshotFile, c.snapshot) << name;
        // normalWindow is expected only for the single-argument --window row.
        EXPECT_EQ(o.normalWindow, c.args.size() == 1 && std::string(c.args[0]) == "--window") << name;
        if (c.action == A::Error) {
            EXPECT_FALSE(o.ErrorText().empty()) << name;
        }
    }
}

TEST(AppOptions, ValuedAndSwitchOptions) {
    using A = AppOptions::Action;
    struct Case {
        std::vector<const char*> args;
        A action;
        std::string name, background;
        int32_t alive;
        bool audio, changeResolution;
    } cases[] = {
        {{"--name", "Room 4", "--background", "/x/bg.png"}, A::Run, "Room 4", "/x/bg.png", 0, true, true},
        {{"--alive-timeout", "45", "--no-audio", "--no-change-resolution"}, A::Run, "", "", 45, false, false},
        {{"--alive-timeout", "0"}, A::Error, "", "", 0, true, true},
        {{"--alive-timeout", "12x"}, A::Error, "", "", 0, true, true},
        {{"--alive-timeout", "86401"}, A::Error, "", "", 0, true, true},
        {{"--name"}, A::Error, "", "", 0, true, true},
        {{"--name", ""}, A::Error, "", "", 0, true, true},
        {{"--background"}, A::Error, "", "", 0, true, true},
    };
    // Defaults shown here are an alive timeout of 0 with audio and resolution change on. A timeout
    // of 0 or 86401 and a trailing non-digit are refused, and --name needs a non-empty value.
    for (const Case& c : cases) {
        AppOptions o;
        std::string label = c.args[0] + std::string(c.args.size() > 1 ? c.args[1] : "");
        EXPECT_EQ(ParseArgs(o, c.args), c.action) << label;
        // Error rows check only the error text, so their field columns are placeholders.
        if (c.action == A::Error) {
            EXPECT_FALSE(o.ErrorText().empty()) << label;
            continue;
        }
        EXPECT_EQ(o.name, c.name) << label;
        EXPECT_EQ(o.background, c.background) << label;
        EXPECT_EQ(o.aliveTimeoutS, c.alive) << label;
        EXPECT_EQ(o.audio, c.audio) << label;
        EXPECT_EQ(o.changeResolution, c.changeResolution) << label;
    }
}

TEST(AppOptions, HelpNamesEveryOption) {
    std::string help = AppOptions::HelpText("kestrova-receiver");
    // Each option is matched with its value placeholder, so help that drops the FILE or S hint
    // fails; "setcap" requires the help to mention that command.
    for (const char* option : {"--headless", "--window", "--log", "--snapshot FILE", "--name TEXT", "--background FILE",
                               "--alive-timeout S", "--no-audio", "--no-change-resolution", "--login-code none|random|NNNN",
                               "--fallback-code-file FILE", "--recv-buf BYTES", "--custom-port N", "--no-rhid",
                               "--no-override", "--version", "--help", "setcap"})
        EXPECT_NE(help.find(option), std::string::npos) << option;
}

TEST(AppOptions, LoginCodeBufferPortsAndSwitches) {
    using A = AppOptions::Action;
    struct Case {
        std::vector<const char*> args;
        A action;
        int32_t codeType;
        std::string code;
        uint32_t recvBuf;
        std::vector<uint16_t> ports;
        bool rhid, override;
    } cases[] = {
        {{}, A::Run, 0, "", 0, {}, true, true},
        {{"--login-code", "none"}, A::Run, 0, "", 0, {}, true, true},
        {{"--login-code", "random"}, A::Run, 1, "", 0, {}, true, true},
        {{"--login-code", "0427"}, A::Run, 2, "0427", 0, {}, true, true},
        {{"--login-code", "427"}, A::Error, 0, "", 0, {}, true, true},
        {{"--login-code", "12a4"}, A::Error, 0, "", 0, {}, true, true},
        {{"--login-code"}, A::Error, 0, "", 0, {}, true, true},
        {{"--recv-buf", "1048576"}, A::Run, 0, "", 1048576, {}, true, true},
        {{"--recv-buf", "100"}, A::Error, 0, "", 0, {}, true, true},
        {{"--recv-buf", "-5"}, A::Error, 0, "", 0, {}, true, true},
        {{"--custom-port", "7000", "--custom-port", "7001"}, A::Run, 0, "", 0, {7000, 7001}, true, true},
        {{"--custom-port", "0"}, A::Error, 0, "", 0, {}, true, true},
        {{"--custom-port", "65536"}, A::Error, 0, "", 0, {}, true, true},
        {{"--no-rhid", "--no-override"}, A::Run, 0, "", 0, {}, false, false},
    };
    // Login code type 0 is none, 1 random and 2 a fixed code; "427" and "12a4" are refused as
    // fixed codes. A receive buffer of 100 or -5 is refused, and repeated --custom-port values
    // collect in order, while 0 and 65536 are refused.
    for (const Case& c : cases) {
        AppOptions o;
        std::string label;
        for (const char* a : c.args) label += std::string(a) + " ";
        // ASSERT ends the test at the first wrong action, before fields of an unexpected parse are
        // compared.
        ASSERT_EQ(ParseArgs(o, c.args), c.action) << label;
        if (c.action == A::Error) {
            EXPECT_FALSE(o.ErrorText().empty()) << label;
            continue;
        }
        EXPECT_EQ(o.loginCodeType, c.codeType) << label;
        EXPECT_EQ(o.loginCode, c.code) << label;
        EXPECT_EQ(o.recvBufBytes, c.recvBuf) << label;
        EXPECT_EQ(o.customPorts, c.ports) << label;
        EXPECT_EQ(o.rhid, c.rhid) << label;
        EXPECT_EQ(o.override, c.override) << label;
    }
}

// The fallback code is a credential: a file others may read is refused.
TEST(AppOptions, FallbackCodeFileMustBePrivate) {
    // mkstemp replaces the Xs in place with a unique name and creates the file.
    char path[] = "/tmp/kv-fallback-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // Only the first line is the code: "2468\nrest\n" must yield "2468".
    ASSERT_EQ(write(fd, "2468\nrest\n", 10), 10);
    close(fd);
    // Owner-only 0600 and 0400 pass, while group-readable 0640 and others-readable 0604 are
    // refused.
    struct Case {
        mode_t mode;
        AppOptions::Action action;
    } cases[] = {{0600, AppOptions::Action::Run},
                 {0400, AppOptions::Action::Run},
                 {0640, AppOptions::Action::Error},
                 {0604, AppOptions::Action::Error}};
    for (const Case& c : cases) {
        ASSERT_EQ(chmod(path, c.mode), 0);
        AppOptions o;
        // std::oct prints the mode as, for example, 640 in failure messages.
        EXPECT_EQ(ParseArgs(o, {"--fallback-code-file", path}), c.action) << std::oct << c.mode;
        if (c.action == AppOptions::Action::Run) {
            EXPECT_EQ(o.fallbackCode, "2468");
        } else {
            EXPECT_NE(o.ErrorText().find("readable by others"), std::string::npos) << o.ErrorText();
            // The refusal message must not contain the code itself.
            EXPECT_EQ(o.ErrorText().find("2468"), std::string::npos);
        }
    }
    AppOptions missing;
    // A path that cannot be opened is also an error.
    EXPECT_EQ(ParseArgs(missing, {"--fallback-code-file", "/nonexistent/kv-code"}), AppOptions::Action::Error);
    unlink(path);
}

TEST(PortHint, NothingFailedSaysNothing) { EXPECT_EQ(PortHint::Format({}, "/x/kestrova-receiver"), ""); }

TEST(PortHint, PrivilegedPortsGetTheSetcapAdvice) {
    std::string text =
        PortHint::Format({{443, EACCES}, {389, EACCES}, {445, EACCES}, {515, EACCES}}, "/opt/kv/kestrova-receiver");
    // Several privileged ports are named in the given order, joined by commas and "and", and the
    // advice quotes the setcap command with the binary path passed in.
    EXPECT_NE(text.find("ports 443, 389, 445 and 515"), std::string::npos) << text;
    EXPECT_NE(text.find("CAP_NET_BIND_SERVICE"), std::string::npos);
    EXPECT_NE(text.find("setcap cap_net_bind_service=+ep /opt/kv/kestrova-receiver"), std::string::npos);
}

TEST(PortHint, PortsInUseAreNamedWithTheirReason) {
    std::string text = PortHint::Format({{8080, EADDRINUSE}}, "/p");
    EXPECT_NE(text.find("port 8080"), std::string::npos) << text;
    EXPECT_NE(text.find("Address already in use"), std::string::npos) << text;
    // EADDRINUSE is reported with the system's message and without the setcap advice.
    EXPECT_EQ(text.find("setcap"), std::string::npos);
}

}  // namespace
