/*
 * Opens the host firewall through one of two injected system interfaces and reports every step
 * only as a formatted diagnostic line. Register picks the path from the version record.
 * AuthorizeApplication walks manager, policy and profile, then checks and, if needed, adds the
 * executable. AddPortMappings walks the connections and hands each eligible one to MapPorts, which
 * adds and enables the fixed table. Each path uninitialises COM at the end only if its own
 * initialisation succeeded.
 */
#include "hostfw/HostFirewall.h"

#include <cstdarg>
#include <cstdio>

namespace {
// Result codes are written as the system shows them: eight hex digits.
unsigned long Hex(int32_t result) { return static_cast<unsigned long>(static_cast<uint32_t>(result)); }
}  // namespace

// The empty writer is replaced at once, so Line never calls an empty function; the default flushes
// after each line so output is not held back in a buffer.
HostFirewall::HostFirewall(LineWriter writer) : m_writer(std::move(writer)) {
    if (!m_writer) {
        m_writer = [](const std::string& line) {
            std::fputs(line.c_str(), stdout);
            std::fflush(stdout);
        };
    }
}

void HostFirewall::Line(const char* format, ...) {
    char buf[1024];
    va_list args;
    va_start(args, format);
    // Text longer than 1023 characters is truncated, and vsnprintf still ends the buffer with a
    // NUL.
    std::vsnprintf(buf, sizeof buf, format, args);
    va_end(args);
    m_writer(buf);
}

FirewallAction HostFirewall::Register(const OsVersion& os, WindowsFirewallApi* firewall,
                                      ConnectionSharingApi* sharing) {
    FirewallAction action = ChooseFirewallAction(os);
    // A non-NT system gets one line and no interface calls; the returned choice is kNothing in
    // this case.
    if (!os.bWindowsNt) {
        Line("Host firewall: %s is not Windows NT, nothing is registered.\n", os.strDescription.c_str());
        return action;
    }
    if (action == FirewallAction::kAuthorizedApplication && firewall != nullptr) AuthorizeApplication(*firewall);
    if (action == FirewallAction::kPortMappings && sharing != nullptr) AddPortMappings(*sharing);
    return action;
}

// OsVersion::Current never sets bWindowsNt, so this always takes the non-NT branch and writes that
// one line.
FirewallAction HostFirewall::RegisterThisHost() { return Register(OsVersion::Current(), nullptr, nullptr); }

void HostFirewall::AuthorizeApplication(WindowsFirewallApi& api) {
    int32_t hr = api.InitializeCom();
    // Another concurrency mode on this thread still lets us use COM, but then
    // it is not ours to uninitialise.
    const bool comInitialisedHere = hr >= 0;
    // kChangedMode goes on with COM usable but leaves comInitialisedHere false; any other failure
    // returns before anything needs releasing.
    if (hr < 0 && hr != WindowsFirewallApi::kChangedMode) {
        Line("CoInitializeEx failed: 0x%08lx\n", Hex(hr));
        return;
    }

    // The chain stops at the first failing step with hr holding its result, so such a failure
    // writes two lines: the step's own and the WindowsFirewallInitialize one.
    if ((hr = api.CreateManager()) < 0) {
        Line("CoCreateInstance failed: 0x%08lx\n", Hex(hr));
    } else if ((hr = api.GetLocalPolicy()) < 0) {
        Line("get_LocalPolicy failed: 0x%08lx\n", Hex(hr));
    } else if ((hr = api.GetCurrentProfile()) < 0) {
        Line("get_CurrentProfile failed: 0x%08lx\n", Hex(hr));
    }
    if (hr < 0) {
        Line("WindowsFirewallInitialize failed: 0x%08lx\n", Hex(hr));
    } else {
        const std::string path = api.ExecutablePath();
        bool enabled = false;
        // A failed check leaves the state unknown; the add is still tried,
        // since opening the firewall is the point of the whole exercise.
        CheckAuthorized(api, path, &enabled);
        if (!enabled) {
            hr = AddApplication(api, path);
            if (hr < 0) Line("WindowsFirewallAddApp failed: 0x%08lx\n", Hex(hr));
        }
    }

    // Runs on every outcome once COM is usable; the interface makes it harmless when nothing was
    // obtained.
    api.ReleaseProfile();
    if (comInitialisedHere) api.UninitializeCom();
}

// Success writes one state line. A failed collection or enabled-flag read writes that step's line,
// then the WindowsFirewallAppIsEnabled line with the same hr. A path that is not found is reported
// as disabled and leaves *enabled false, so the caller goes on to add it.
void HostFirewall::CheckAuthorized(WindowsFirewallApi& api, const std::string& path, bool* enabled) {
    *enabled = false;
    int32_t hr = api.GetAuthorizedApplications();
    if (hr < 0) {
        Line("get_AuthorizedApplications failed: 0x%08lx\n", Hex(hr));
    } else if (api.FindApplication(path) < 0) {
        Line("Authorized application %s is disabled in the firewall.\n", path.c_str());
        return;
    } else if ((hr = api.GetApplicationEnabled(enabled)) < 0) {
        *enabled = false;
        Line("get_Enabled failed: 0x%08lx\n", Hex(hr));
    } else {
        Line(*enabled ? "Authorized application %s is enabled in the firewall.\n"
                      : "Authorized application %s is disabled in the firewall.\n",
             path.c_str());
        return;
    }
    Line("WindowsFirewallAppIsEnabled failed: 0x%08lx\n", Hex(hr));
}

// Each call uses the objects the previous one left in the api, so the order is fixed and the first
// failure returns its result; a failed text allocation has no result of its own, so kOutOfMemory
// is written (0x8007000e) and returned.
int32_t HostFirewall::AddApplication(WindowsFirewallApi& api, const std::string& path) {
    int32_t hr;
    if ((hr = api.GetAuthorizedApplications()) < 0) {
        Line("get_AuthorizedApplications failed: 0x%08lx\n", Hex(hr));
        return hr;
    }
    if ((hr = api.CreateApplication()) < 0) {
        Line("CoCreateInstance failed: 0x%08lx\n", Hex(hr));
        return hr;
    }
    if (!api.AllocateText(path)) {
        Line("SysAllocString failed: 0x%08lx\n", Hex(WindowsFirewallApi::kOutOfMemory));
        return WindowsFirewallApi::kOutOfMemory;
    }
    if ((hr = api.PutProcessImageFileName(path)) < 0) {
        Line("put_ProcessImageFileName failed: 0x%08lx\n", Hex(hr));
        return hr;
    }
    if (!api.AllocateText(kApplicationName)) {
        Line("SysAllocString failed: 0x%08lx\n", Hex(WindowsFirewallApi::kOutOfMemory));
        return WindowsFirewallApi::kOutOfMemory;
    }
    if ((hr = api.PutName(kApplicationName)) < 0) {
        Line("put_Name failed: 0x%08lx\n", Hex(hr));
        return hr;
    }
    if ((hr = api.AddApplication()) < 0) {
        Line("Add failed: 0x%08lx\n", Hex(hr));
        return hr;
    }
    Line("Authorized application %s is now enabled in the firewall.\n", path.c_str());
    return 0;
}

// Each entry maps a port to the same port on target; the first is named "Port Mapping (UDP:1047)",
// 23 characters, within the 31 the buffer allows.
std::vector<ConnectionSharingApi::PortMapping> HostFirewall::PortMappingTable(const std::string& target) {
    std::vector<ConnectionSharingApi::PortMapping> table;
    auto add = [&](uint8_t protocol, const char* tag, uint16_t port) {
        ConnectionSharingApi::PortMapping m;
        char name[32];  // the system takes at most 31 characters
        std::snprintf(name, sizeof name, "Port Mapping (%s:%i)", tag, static_cast<int>(port));
        m.strName = name;
        m.ucProtocol = protocol;
        m.usExternalPort = port;
        m.usInternalPort = port;
        m.nOptions = 0;
        m.strTarget = target;
        m.nTargetType = ConnectionSharingApi::kTargetIpAddress;
        table.push_back(m);
    };
    for (uint16_t port = 1047; port <= 1049; ++port) add(ConnectionSharingApi::kProtocolUdp, "UDP", port);
    for (uint16_t port = 1040; port <= 1050; ++port) add(ConnectionSharingApi::kProtocolTcp, "TCP", port);
    return table;
}

void HostFirewall::AddPortMappings(ConnectionSharingApi& api) {
    // Security is set only on a thread where this call initialised COM.
    const bool comInitialisedHere = api.InitializeCom() >= 0;
    if (comInitialisedHere) api.InitializeSecurity();

    if (api.CreateSharingManager() < 0) {
        Line("failed to create NetSharingManager object\r\n");
    } else {
        size_t count = 0;
        if (api.GetEveryConnection(&count) < 0) {
            Line("failed to get EveryConnectionCollection!\r\n");
        } else {
            for (size_t i = 0; i < count; ++i) {
                ConnectionSharingApi::ConnectionProps props;
                if (api.GetConnectionProps(i, &props) < 0) {
                    Line("failed to get NetConnectionProps!\r\n");
                    continue;
                }
                // A connection needs at least one of the bits in kSharedOrFirewalled and must not
                // be a shared-access-host entry.
                if ((props.nCharacteristics & ConnectionSharingApi::kSharedOrFirewalled) == 0) continue;
                if (props.nMediaType == ConnectionSharingApi::kMediaSharedAccessHostLan ||
                    props.nMediaType == ConnectionSharingApi::kMediaSharedAccessHostRas)
                    continue;
                // This makes connection i's configuration the one MapPorts works on, so it must
                // come first; a failure skips only this connection.
                if (api.GetSharingConfiguration(i) < 0) {
                    Line("can't make INetSharingConfiguration object!\r\n");
                    continue;
                }
                MapPorts(api, i);
            }
        }
        api.ReleaseSharingManager();
    }
    // Only a successful initialisation is balanced by an uninitialisation.
    if (comInitialisedHere) api.UninitializeCom();
}

void HostFirewall::MapPorts(ConnectionSharingApi& api, size_t connection) {
    // Looked up once per connection; an empty address still goes into every entry's target.
    const std::string target = api.HostAddress();
    for (const ConnectionSharingApi::PortMapping& m : PortMappingTable(target)) {
        if (!api.IsSharingEnabled(connection) && !api.IsInternetFirewallEnabled(connection)) {
            Line("sharing and/or firewall not enabled on this connection!\r\n");
            continue;
        }
        int mapping = -1;
        if (api.AddPortMapping(connection, m, &mapping) < 0) {
            Line("failed to add asymmetric port mapping!\r\n");
            continue;
        }
        Line("just added port mapping %s for %s!\r\n", m.strName.c_str(), m.strTarget.c_str());
        const int32_t hr = api.EnablePortMapping(mapping);
        // Claiming "enabled" after a failed enable would report a failure as success.
        if (hr < 0)
            Line("failed to enable port mapping: 0x%08lx\r\n", Hex(hr));
        else
            Line("just enabled port mapping!\r\n");
    }
}
