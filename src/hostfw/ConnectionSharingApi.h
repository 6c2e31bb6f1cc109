#pragma once
// The Internet Connection Sharing calls the registration makes, flattened into
// one interface. Connections are numbered 0..count-1 in enumeration order; the
// implementation holds the sharing manager and the per-connection objects.
// Results are 32-bit system result codes: >= 0 success, < 0 failure.
#include <cstdint>
#include <string>

class ConnectionSharingApi {
public:
    static constexpr uint8_t kProtocolTcp = 6;
    static constexpr uint8_t kProtocolUdp = 17;
    static constexpr int kTargetIpAddress = 1;  // the target is an address, not a name
    // Connection characteristics: shared or firewalled.
    static constexpr uint32_t kSharedOrFirewalled = 0x500;
    // Media types of the shared-access-host entries, which are skipped.
    static constexpr uint32_t kMediaSharedAccessHostLan = 8;
    static constexpr uint32_t kMediaSharedAccessHostRas = 9;

    struct ConnectionProps {
        uint32_t nCharacteristics = 0;
        uint32_t nMediaType = 0;
    };

    struct PortMapping {
        std::string strName;          // "Port Mapping (TCP:1040)"
        uint8_t ucProtocol = 0;       // kProtocolTcp or kProtocolUdp
        uint16_t usExternalPort = 0;
        uint16_t usInternalPort = 0;
        uint32_t nOptions = 0;
        std::string strTarget;        // dotted IPv4 address of this host, may be empty
        int nTargetType = kTargetIpAddress;
    };

    virtual ~ConnectionSharingApi() = default;

    virtual int32_t InitializeCom() = 0;
    // Process COM security: default authentication, packet level, impersonate.
    virtual int32_t InitializeSecurity() = 0;
    virtual void UninitializeCom() = 0;

    virtual int32_t CreateSharingManager() = 0;
    virtual void ReleaseSharingManager() = 0;

    // Every connection; *count receives how many there are.
    virtual int32_t GetEveryConnection(size_t* count) = 0;
    virtual int32_t GetConnectionProps(size_t connection, ConnectionProps* props) = 0;
    // Obtains the sharing configuration of the connection for the calls below.
    virtual int32_t GetSharingConfiguration(size_t connection) = 0;
    virtual bool IsSharingEnabled(size_t connection) = 0;
    virtual bool IsInternetFirewallEnabled(size_t connection) = 0;
    // Adds a mapping; on success *mapping receives a number for EnablePortMapping.
    virtual int32_t AddPortMapping(size_t connection, const PortMapping& request, int* mapping) = 0;
    virtual int32_t EnablePortMapping(int mapping) = 0;

    // First IPv4 address the host's own name resolves to, dotted; empty when none.
    virtual std::string HostAddress() = 0;
};
