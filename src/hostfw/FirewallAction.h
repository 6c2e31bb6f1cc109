#pragma once
// Which way the host firewall is opened on a given system.
#include "hostfw/OsVersion.h"

enum class FirewallAction {
    kNothing,                // other systems and versions
    kAuthorizedApplication,  // register the executable with Windows Firewall
    kPortMappings,           // add port mappings through Internet Connection Sharing
};

// Pure choice over the version record.
FirewallAction ChooseFirewallAction(const OsVersion& os);

const char* FirewallActionName(FirewallAction action);
