/*
 * Tests for HostFirewall covering three things: which action each OS version selects, that
 * Register runs only the chosen path, and the calls, output lines and cleanup of the
 * authorized-application and port-mapping paths. Each test drives the code through the scripted
 * fakes, and a Recorder collects every line HostFirewall reports. Failures are injected by step
 * name, numbered call, refused text or mapping name. Each test then checks the lines written and
 * the calls that still follow.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <ostream>
#include <string>
#include <vector>

#include "FakeConnectionSharingApi.h"
#include "FakeWindowsFirewallApi.h"
#include "hostfw/FirewallAction.h"
#include "hostfw/HostFirewall.h"

namespace {

// The failure result injected into the fakes; it appears in expected lines as 0x80004005.
constexpr int32_t kFail = static_cast<int32_t>(0x80004005u);
// Must equal the fake's default path so FindApplication and the expected lines match.
const char* kPath = "/opt/kestrova/bin/kestrova-receiver";

OsVersion Nt(uint32_t major, uint32_t minor, const std::string& sp = "") {
    OsVersion v;
    v.bWindowsNt = true;
    v.nMajor = major;
    v.nMinor = minor;
    v.strServicePack = sp;
    v.strDescription = "Windows";
    return v;
}

struct Recorder {
    std::vector<std::string> lines;
    // lines is declared before fw, so it exists whenever the callback passed to HostFirewall
    // appends a reported line.
    HostFirewall fw{[this](const std::string& l) { lines.push_back(l); }};
};

bool Contains(const std::vector<std::string>& v, const std::string& s) {
    for (const auto& e : v)
        if (e == s) return true;
    return false;
}

// ---- the choice ----

struct ChoiceCase {
    OsVersion os;
    FirewallAction expected;
};

// gtest prints a failing parameter through PrintTo.
void PrintTo(const ChoiceCase& c, std::ostream* out) {
    *out << (c.os.bWindowsNt ? "NT " : "other ") << c.os.nMajor << "." << c.os.nMinor << " '" << c.os.strServicePack
         << "' -> " << FirewallActionName(c.expected);
}

class FirewallChoice : public ::testing::TestWithParam<ChoiceCase> {};

TEST_P(FirewallChoice, FollowsTheVersionTable) {
    EXPECT_EQ(ChooseFirewallAction(GetParam().os), GetParam().expected)
        << GetParam().os.nMajor << "." << GetParam().os.nMinor << " '" << GetParam().os.strServicePack << "'";
}

OsVersion NotNt(uint32_t major, uint32_t minor, const std::string& sp) {
    OsVersion v = Nt(major, minor, sp);
    v.bWindowsNt = false;
    return v;
}

// Only NT 5.1 with exactly "Service Pack 1" uses port mappings; NT 5.1 with any other pack, and NT
// 6.0 and 6.1, use the authorized application; other NT versions, non-NT systems and the host
// running the tests do nothing.
INSTANTIATE_TEST_SUITE_P(
    AllRows, FirewallChoice,
    ::testing::Values(ChoiceCase{Nt(5, 1, "Service Pack 1"), FirewallAction::kPortMappings},
                      ChoiceCase{Nt(5, 1, "Service Pack 2"), FirewallAction::kAuthorizedApplication},
                      ChoiceCase{Nt(5, 1, "Service Pack 3"), FirewallAction::kAuthorizedApplication},
                      ChoiceCase{Nt(5, 1, ""), FirewallAction::kAuthorizedApplication},
                      // "exactly": near misses are not service pack 1
                      ChoiceCase{Nt(5, 1, "Service Pack 1a"), FirewallAction::kAuthorizedApplication},
                      ChoiceCase{Nt(5, 1, "service pack 1"), FirewallAction::kAuthorizedApplication},
                      ChoiceCase{Nt(6, 0), FirewallAction::kAuthorizedApplication},
                      ChoiceCase{Nt(6, 0, "Service Pack 1"), FirewallAction::kAuthorizedApplication},
                      ChoiceCase{Nt(6, 1), FirewallAction::kAuthorizedApplication},
                      ChoiceCase{Nt(6, 1, "Service Pack 1"), FirewallAction::kAuthorizedApplication},
                      ChoiceCase{Nt(6, 2), FirewallAction::kNothing},   // Windows 8
                      ChoiceCase{Nt(6, 3), FirewallAction::kNothing},
                      ChoiceCase{Nt(10, 0), FirewallAction::kNothing},
                      ChoiceCase{Nt(5, 0), FirewallAction::kNothing},   // Windows 2000
                      ChoiceCase{Nt(5, 0, "Service Pack 1"), FirewallAction::kNothing},
                      ChoiceCase{Nt(5, 2, "Service Pack 1"), FirewallAction::kNothing},
                      ChoiceCase{Nt(4, 0), FirewallAction::kNothing},
                      ChoiceCase{NotNt(5, 1, "Service Pack 1"), FirewallAction::kNothing},
                      ChoiceCase{NotNt(6, 1, ""), FirewallAction::kNothing},
                      ChoiceCase{OsVersion::Current(), FirewallAction::kNothing}),
    [](const ::testing::TestParamInfo<ChoiceCase>& info) {
        // Names may hold only letters, digits and underscores, so service pack text is filtered
        // and the index appended to keep names unique; Nt(5, 1, "Service Pack 1") at index 0
        // becomes "Nt5_1_ServicePack1_0".
        const OsVersion& os = info.param.os;
        std::string name = std::string(os.bWindowsNt ? "Nt" : "Other") + std::to_string(os.nMajor) + "_" +
                           std::to_string(os.nMinor) + "_";
        for (char ch : os.strServicePack)
            if (std::isalnum(static_cast<unsigned char>(ch))) name += ch;
        return name + "_" + std::to_string(info.index);
    });

// ---- dispatch ----

TEST(HostFirewallRegister, LinuxRegistersNothingAndSaysSoOnce) {
    // RegisterThisHost reads the real OS; on a non-NT test host it writes one line naming the
    // host's description.
    Recorder r;
    EXPECT_EQ(r.fw.RegisterThisHost(), FirewallAction::kNothing);
    ASSERT_EQ(r.lines.size(), 1u);
    EXPECT_NE(r.lines[0].find("is not Windows NT, nothing is registered.\n"), std::string::npos) << r.lines[0];
    EXPECT_NE(r.lines[0].find(OsVersion::Current().strDescription), std::string::npos);
}

TEST(HostFirewallRegister, RunsOnlyThePathTheVersionChooses) {
    struct Case {
        OsVersion os;
        bool firewallUsed, sharingUsed;
    };
    // A path counts as used when its fake recorded any call.
    for (const Case& c : {Case{Nt(6, 1), true, false}, Case{Nt(5, 1, "Service Pack 1"), false, true},
                          Case{Nt(6, 2), false, false}, Case{Nt(5, 0), false, false},
                          Case{NotNt(6, 1, ""), false, false}}) {
        Recorder r;
        FakeWindowsFirewallApi fw;
        FakeConnectionSharingApi ics;
        r.fw.Register(c.os, &fw, &ics);
        EXPECT_EQ(!fw.calls.empty(), c.firewallUsed) << c.os.nMajor << "." << c.os.nMinor;
        EXPECT_EQ(!ics.calls.empty(), c.sharingUsed) << c.os.nMajor << "." << c.os.nMinor;
        // NT versions that choose nothing must also stay silent; non-NT cases are left out here
        // since they write their "not Windows NT" line.
        if (c.os.bWindowsNt && !c.firewallUsed && !c.sharingUsed) {
            EXPECT_TRUE(r.lines.empty());
        }
    }
}

// ---- Windows Firewall path ----

TEST(WindowsFirewallPath, NewApplicationIsAddedWithPathAndName) {
    Recorder r;
    FakeWindowsFirewallApi api;
    // By default the application is not listed, so it is reported disabled, then added and
    // reported enabled.
    r.fw.AuthorizeApplication(api);
    EXPECT_EQ(r.lines, (std::vector<std::string>{
                           std::string("Authorized application ") + kPath + " is disabled in the firewall.\n",
                           std::string("Authorized application ") + kPath + " is now enabled in the firewall.\n"}));
    EXPECT_EQ(api.addedPath, kPath);
    EXPECT_EQ(api.addedName, "Kestrova Receiver");
    // GetAuthorizedApplications is fetched once for the lookup and again before the new entry is
    // created; each text is allocated before it is set, and ReleaseProfile then UninitializeCom
    // close the sequence.
    const std::vector<std::string> expected = {"InitializeCom",
                                               "CreateManager",
                                               "GetLocalPolicy",
                                               "GetCurrentProfile",
                                               "ExecutablePath",
                                               "GetAuthorizedApplications",
                                               std::string("FindApplication:") + kPath,
                                               "GetAuthorizedApplications",
                                               "CreateApplication",
                                               std::string("AllocateText:") + kPath,
                                               std::string("PutProcessImageFileName:") + kPath,
                                               "AllocateText:Kestrova Receiver",
                                               "PutName:Kestrova Receiver",
                                               "AddApplication",
                                               "ReleaseProfile",
                                               "UninitializeCom"};
    EXPECT_EQ(api.calls, expected);
}

TEST(WindowsFirewallPath, AlreadyEnabledWritesOneLineAndAddsNothing) {
    Recorder r;
    FakeWindowsFirewallApi api;
    // Found and enabled: no add steps follow, but cleanup still runs.
    api.listed = api.enabled = true;
    r.fw.AuthorizeApplication(api);
    EXPECT_EQ(r.lines,
              (std::vector<std::string>{std::string("Authorized application ") + kPath + " is enabled in the firewall.\n"}));
    EXPECT_FALSE(Contains(api.calls, "CreateApplication"));
    EXPECT_EQ(api.calls.back(), "UninitializeCom");
}

TEST(WindowsFirewallPath, ListedButDisabledIsAddedAgain) {
    Recorder r;
    FakeWindowsFirewallApi api;
    // Listed but disabled takes the same add path as an unlisted application.
    api.listed = true;
    r.fw.AuthorizeApplication(api);
    ASSERT_EQ(r.lines.size(), 2u);
    EXPECT_EQ(r.lines[0], std::string("Authorized application ") + kPath + " is disabled in the firewall.\n");
    EXPECT_EQ(api.addedPath, kPath);
}

TEST(WindowsFirewallPath, ComInitialisationFailureStopsEverything) {
    Recorder r;
    FakeWindowsFirewallApi api;
    api.fail["InitializeCom"] = kFail;
    r.fw.AuthorizeApplication(api);
    // A hard COM failure stops at once, without even UninitializeCom.
    EXPECT_EQ(r.lines, (std::vector<std::string>{"CoInitializeEx failed: 0x80004005\n"}));
    EXPECT_EQ(api.calls, (std::vector<std::string>{"InitializeCom"}));
}

TEST(WindowsFirewallPath, ChangedModeGoesOnButIsNotUninitialised) {
    Recorder r;
    FakeWindowsFirewallApi api;
    // kChangedMode lets the path go on, but since this call did not initialise COM,
    // UninitializeCom is skipped.
    api.fail["InitializeCom"] = WindowsFirewallApi::kChangedMode;
    r.fw.AuthorizeApplication(api);
    EXPECT_EQ(api.addedPath, kPath);
    EXPECT_EQ(api.calls.back(), "ReleaseProfile");
    EXPECT_FALSE(Contains(api.calls, "UninitializeCom"));
}

TEST(WindowsFirewallPath, InitialisationFailuresWriteTheirLineAndCleanUp) {
    struct Case {
        const char* step;
        const char* line;
    };
    for (const Case& c : {Case{"CreateManager", "CoCreateInstance failed: 0x80004005\n"},
                          Case{"GetLocalPolicy", "get_LocalPolicy failed: 0x80004005\n"},
                          Case{"GetCurrentProfile", "get_CurrentProfile failed: 0x80004005\n"}}) {
        Recorder r;
        FakeWindowsFirewallApi api;
        api.fail[c.step] = kFail;
        r.fw.AuthorizeApplication(api);
        // The failing step writes its own line, then a summary line with the same code;
        // ReleaseProfile still runs before UninitializeCom.
        EXPECT_EQ(r.lines, (std::vector<std::string>{c.line, "WindowsFirewallInitialize failed: 0x80004005\n"}))
            << c.step;
        EXPECT_FALSE(Contains(api.calls, "ExecutablePath")) << c.step;
        ASSERT_GE(api.calls.size(), 2u);
        EXPECT_EQ(api.calls[api.calls.size() - 2], "ReleaseProfile") << c.step;
        EXPECT_EQ(api.calls.back(), "UninitializeCom") << c.step;
    }
}

TEST(WindowsFirewallPath, FailedCheckWritesItsLinesAndStillTriesTheAdd) {
    struct Case {
        const char* step;
        bool listed;
        const char* line;
    };
    // "#1" fails only the lookup's GetAuthorizedApplications call, so the add's second call
    // succeeds; listed is set in the other case so FindApplication succeeds and
    // GetApplicationEnabled is reached.
    for (const Case& c : {Case{"GetAuthorizedApplications#1", false, "get_AuthorizedApplications failed: 0x80004005\n"},
                          Case{"GetApplicationEnabled", true, "get_Enabled failed: 0x80004005\n"}}) {
        Recorder r;
        FakeWindowsFirewallApi api;
        api.listed = c.listed;
        api.fail[c.step] = kFail;
        r.fw.AuthorizeApplication(api);
        // A failed check is treated as not enabled without the "is disabled" line, and the add
        // still goes through.
        EXPECT_EQ(r.lines, (std::vector<std::string>{
                               c.line, "WindowsFirewallAppIsEnabled failed: 0x80004005\n",
                               std::string("Authorized application ") + kPath + " is now enabled in the firewall.\n"}))
            << c.step;
        EXPECT_EQ(api.addedPath, kPath);
    }
}

TEST(WindowsFirewallPath, AddFailuresWriteTheirLineThenTheAddFailure) {
    struct Case {
        const char* step;
        const char* unallocatable;
        const char* line;
        int32_t code;
    };
    const int32_t oom = WindowsFirewallApi::kOutOfMemory;
    // Each case fails one add step, by step name or by a text AllocateText refuses; oom is what a
    // refused allocation is reported with.
    for (const Case& c : {Case{"GetAuthorizedApplications#2", nullptr, "get_AuthorizedApplications failed: 0x%08x\n", kFail},
                          Case{"CreateApplication", nullptr, "CoCreateInstance failed: 0x%08x\n", kFail},
                          Case{nullptr, kPath, "SysAllocString failed: 0x%08x\n", oom},
                          Case{"PutProcessImageFileName", nullptr, "put_ProcessImageFileName failed: 0x%08x\n", kFail},
                          Case{nullptr, "Kestrova Receiver", "SysAllocString failed: 0x%08x\n", oom},
                          Case{"PutName", nullptr, "put_Name failed: 0x%08x\n", kFail},
                          Case{"AddApplication", nullptr, "Add failed: 0x%08x\n", static_cast<int32_t>(0x80070005u)}}) {
        Recorder r;
        FakeWindowsFirewallApi api;
        if (c.step != nullptr) api.fail[c.step] = c.code;
        if (c.unallocatable != nullptr) api.unallocatable.push_back(c.unallocatable);
        r.fw.AuthorizeApplication(api);
        char line[128], last[128];
        // Printed as unsigned so it matches the 0x%08x form of the real lines.
        std::snprintf(line, sizeof line, c.line, static_cast<unsigned>(c.code));
        std::snprintf(last, sizeof last, "WindowsFirewallAddApp failed: 0x%08x\n", static_cast<unsigned>(c.code));
        EXPECT_EQ(r.lines, (std::vector<std::string>{
                               std::string("Authorized application ") + kPath + " is disabled in the firewall.\n",
                               line, last}))
            << line;
        // A failure anywhere up to and including AddApplication leaves nothing recorded as added.
        EXPECT_TRUE(api.addedPath.empty());
        EXPECT_EQ(api.calls.back(), "UninitializeCom");
    }
}

// ---- Internet Connection Sharing path ----

TEST(PortMappingTable, FourteenMappingsInOrder) {
    // Three UDP mappings on ports 1047 to 1049 come first, then eleven TCP on 1040 to 1050: index
    // 3 gives 1040 + 3 - 3 = 1040 and index 13 gives 1050.
    auto table = HostFirewall::PortMappingTable("10.1.2.3");
    ASSERT_EQ(table.size(), 14u);
    for (size_t i = 0; i < table.size(); ++i) {
        const bool udp = i < 3;
        const int port = udp ? 1047 + int(i) : 1040 + int(i) - 3;
        EXPECT_EQ(table[i].ucProtocol, udp ? ConnectionSharingApi::kProtocolUdp : ConnectionSharingApi::kProtocolTcp);
        EXPECT_EQ(table[i].strName, std::string("Port Mapping (") + (udp ? "UDP:" : "TCP:") + std::to_string(port) + ")");
        EXPECT_EQ(table[i].usExternalPort, port);
        EXPECT_EQ(table[i].usInternalPort, port);
        EXPECT_EQ(table[i].nOptions, 0u);
        EXPECT_EQ(table[i].strTarget, "10.1.2.3");
        EXPECT_EQ(table[i].nTargetType, ConnectionSharingApi::kTargetIpAddress);
    }
}

TEST(ConnectionSharingPath, TwoFirewalledConnectionsGetFourteenMappingsEach) {
    Recorder r;
    FakeConnectionSharingApi api;
    api.connections.resize(2);
    // Connection 0 keeps the default firewalled LAN setup and connection 1 has sharing on; both
    // qualify.
    api.connections[1].props = {0x100, 1};  // shared rather than firewalled
    api.connections[1].firewall = false;
    api.connections[1].sharing = true;
    r.fw.AddPortMappings(api);
    const auto table = HostFirewall::PortMappingTable("192.168.7.20");
    ASSERT_EQ(api.requests.size(), 28u);
    for (size_t i = 0; i < 28; ++i) {
        // Requests go connection by connection: all fourteen for connection 0 before any for
        // connection 1.
        EXPECT_EQ(api.requests[i].connection, i / 14);
        EXPECT_EQ(api.requests[i].mapping.strName, table[i % 14].strName);
        EXPECT_EQ(api.requests[i].mapping.strTarget, "192.168.7.20");
    }
    EXPECT_EQ(api.enabled.size(), 28u);
    // Each mapping writes an added line and an enabled line: 28 × 2 = 56.
    ASSERT_EQ(r.lines.size(), 56u);
    EXPECT_EQ(r.lines[0], "just added port mapping Port Mapping (UDP:1047) for 192.168.7.20!\r\n");
    EXPECT_EQ(r.lines[1], "just enabled port mapping!\r\n");
    // the address is looked up once per configuration
    int lookups = 0;
    for (const auto& c : api.calls) lookups += c == "HostAddress";
    EXPECT_EQ(lookups, 2);
    // COM initialisation and security come first; the sharing manager is released before COM is
    // uninitialised.
    EXPECT_EQ(api.calls.front(), "InitializeCom");
    EXPECT_EQ(api.calls[1], "InitializeSecurity");
    EXPECT_EQ(api.calls[api.calls.size() - 2], "ReleaseSharingManager");
    EXPECT_EQ(api.calls.back(), "UninitializeCom");
}

TEST(ConnectionSharingPath, SkipsPlainAndSharedAccessHostConnections) {
    Recorder r;
    FakeConnectionSharingApi api;
    api.connections.resize(4);
    api.connections[0].props = {0x0, 1};    // neither shared nor firewalled
    api.connections[1].props = {0x500, 8};  // shared-access host, LAN
    api.connections[2].props = {0x400, 9};  // shared-access host, RAS
    api.connections[3].props = {0x400, 3};
    r.fw.AddPortMappings(api);
    // Only connection 3 is mapped, and the skipped connections are never asked for their sharing
    // configuration.
    ASSERT_EQ(api.requests.size(), 14u);
    EXPECT_EQ(api.requests[0].connection, 3u);
    EXPECT_FALSE(Contains(api.calls, "GetSharingConfiguration:0"));
    EXPECT_FALSE(Contains(api.calls, "GetSharingConfiguration:1"));
    EXPECT_FALSE(Contains(api.calls, "GetSharingConfiguration:2"));
}

TEST(ConnectionSharingPath, NeitherSharingNorFirewallSkipsEveryMapping) {
    Recorder r;
    FakeConnectionSharingApi api;
    api.connections.resize(1);
    api.connections[0].firewall = false;
    r.fw.AddPortMappings(api);
    EXPECT_TRUE(api.requests.empty());
    // The check runs once per mapping, so one connection gives fourteen skip lines and no
    // requests.
    EXPECT_EQ(r.lines, std::vector<std::string>(14, "sharing and/or firewall not enabled on this connection!\r\n"));
}

TEST(ConnectionSharingPath, ManagerAndCollectionFailures) {
    {
        Recorder r;
        FakeConnectionSharingApi api;
        api.connections.resize(1);
        api.fail["CreateSharingManager"] = kFail;
        r.fw.AddPortMappings(api);
        // No manager means nothing to release, but COM is still uninitialised.
        EXPECT_EQ(r.lines, (std::vector<std::string>{"failed to create NetSharingManager object\r\n"}));
        EXPECT_FALSE(Contains(api.calls, "ReleaseSharingManager"));
        EXPECT_EQ(api.calls.back(), "UninitializeCom");
    }
    {
        Recorder r;
        FakeConnectionSharingApi api;
        api.connections.resize(1);
        api.fail["GetEveryConnection"] = kFail;
        r.fw.AddPortMappings(api);
        EXPECT_EQ(r.lines, (std::vector<std::string>{"failed to get EveryConnectionCollection!\r\n"}));
        EXPECT_TRUE(api.requests.empty());
        EXPECT_EQ(api.calls.back(), "UninitializeCom");
    }
    {
        Recorder r;
        FakeConnectionSharingApi api;
        api.fail["InitializeCom"] = kFail;
        r.fw.AddPortMappings(api);
        // After COM initialisation fails, nothing else is called, not even UninitializeCom.
        EXPECT_FALSE(Contains(api.calls, "InitializeSecurity"));
        EXPECT_FALSE(Contains(api.calls, "UninitializeCom"));
    }
}

TEST(ConnectionSharingPath, PerConnectionFailuresSkipOnlyThatConnection) {
    Recorder r;
    FakeConnectionSharingApi api;
    api.connections.resize(3);
    // Connection 0 cannot give its properties and connection 1 its configuration; each is skipped
    // with one line, and only connection 2 gets mappings.
    api.connections[0].propsResult = kFail;
    api.connections[1].configResult = kFail;
    r.fw.AddPortMappings(api);
    ASSERT_GE(r.lines.size(), 2u);
    EXPECT_EQ(r.lines[0], "failed to get NetConnectionProps!\r\n");
    EXPECT_EQ(r.lines[1], "can't make INetSharingConfiguration object!\r\n");
    ASSERT_EQ(api.requests.size(), 14u);
    EXPECT_EQ(api.requests[0].connection, 2u);
}

TEST(ConnectionSharingPath, MappingFailuresAreReportedAndTheRestGoOn) {
    Recorder r;
    FakeConnectionSharingApi api;
    api.connections.resize(1);
    api.failMappings = {"Port Mapping (TCP:1040)"};
    api.address.clear();  // no address found: the target stays empty
    r.fw.AddPortMappings(api);
    EXPECT_EQ(api.requests.size(), 14u);
    EXPECT_EQ(api.enabled.size(), 13u);
    ASSERT_EQ(r.lines.size(), 27u);
    EXPECT_EQ(r.lines[6], "failed to add asymmetric port mapping!\r\n");
    EXPECT_EQ(r.lines[7], "just added port mapping Port Mapping (TCP:1041) for !\r\n");
    for (const auto& req : api.requests) EXPECT_EQ(req.mapping.strTarget, "");
}

TEST(ConnectionSharingPath, FailedEnableIsNotReportedAsEnabled) {
    Recorder r;
    FakeConnectionSharingApi api;
    api.connections.resize(1);
    api.enableResult = kFail;
    r.fw.AddPortMappings(api);
    EXPECT_FALSE(Contains(r.lines, "just enabled port mapping!\r\n"));
    // A failed enable writes its result in hex instead of the enabled line.
    EXPECT_TRUE(Contains(r.lines, "failed to enable port mapping: 0x80004005\r\n"));
}

}  // namespace
