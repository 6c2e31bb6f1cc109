/*
 * Picks how the firewall is opened from the reported system version and names each choice for
 * diagnostic lines; both functions are pure.
 */
#include "hostfw/FirewallAction.h"

FirewallAction ChooseFirewallAction(const OsVersion& os) {
    if (!os.bWindowsNt) return FirewallAction::kNothing;
    // Version 5.1 splits on the exact text "Service Pack 1", which gives port mappings; any other
    // text, empty included, gives the authorized application.
    if (os.nMajor == 5 && os.nMinor == 1) {
        // XP SP1 predates the Windows Firewall interfaces; later service packs have them.
        return os.strServicePack == "Service Pack 1" ? FirewallAction::kPortMappings
                                                     : FirewallAction::kAuthorizedApplication;
    }
    if (os.nMajor == 6 && (os.nMinor == 0 || os.nMinor == 1)) return FirewallAction::kAuthorizedApplication;
    return FirewallAction::kNothing;
}

const char* FirewallActionName(FirewallAction action) {
    switch (action) {
        case FirewallAction::kNothing: return "nothing";
        case FirewallAction::kAuthorizedApplication: return "authorized application";
        case FirewallAction::kPortMappings: return "port mappings";
    }
    return "unknown";
}
