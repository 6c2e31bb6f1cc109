/*
 * Each connection's scripted properties and result codes decide what the code under test sees for
 * that index, while calls, requests and enabled collect what it did. Named steps look themselves
 * up in fail, per-connection calls use the connection's own results, and AddPortMapping numbers
 * its mappings by request count.
 */
#pragma once
// Scripted Internet Connection Sharing: a list of connections with their
// properties and states; records every call and every mapping requested.
#include <map>
#include <set>
#include <string>
#include <vector>

#include "hostfw/ConnectionSharingApi.h"

class FakeConnectionSharingApi : public ConnectionSharingApi {
public:
    struct Connection {
        ConnectionProps props{0x400, 1};  // firewalled LAN
        // A negative propsResult makes GetConnectionProps fail for this index without filling
        // props; configResult is returned as is by GetSharingConfiguration.
        int32_t propsResult = 0;
        int32_t configResult = 0;
        bool sharing = false;
        bool firewall = true;
    };
    struct Request {
        size_t connection;
        PortMapping mapping;
    };

    std::vector<Connection> connections;
    std::vector<std::string> calls;
    std::map<std::string, int32_t> fail;  // step name -> result
    std::set<std::string> failMappings;   // mapping names AddPortMapping refuses
    int32_t enableResult = 0;
    std::string address = "192.168.7.20";
    std::vector<Request> requests;   // every AddPortMapping call
    std::vector<int> enabled;        // mapping numbers enabled

    int32_t InitializeCom() override { return Step("InitializeCom"); }
    int32_t InitializeSecurity() override { return Step("InitializeSecurity"); }
    void UninitializeCom() override { calls.push_back("UninitializeCom"); }
    int32_t CreateSharingManager() override { return Step("CreateSharingManager"); }
    void ReleaseSharingManager() override { calls.push_back("ReleaseSharingManager"); }
    int32_t GetEveryConnection(size_t* count) override {
        int32_t r = Step("GetEveryConnection");
        // count is written only on success, leaving the caller's value alone on failure.
        if (r >= 0) *count = connections.size();
        return r;
    }
    int32_t GetConnectionProps(size_t i, ConnectionProps* props) override {
        calls.push_back("GetConnectionProps:" + std::to_string(i));
        // at() throws for an index beyond the scripted connections.
        if (connections.at(i).propsResult < 0) return connections[i].propsResult;
        *props = connections[i].props;
        return 0;
    }
    int32_t GetSharingConfiguration(size_t i) override {
        calls.push_back("GetSharingConfiguration:" + std::to_string(i));
        return connections.at(i).configResult;
    }
    bool IsSharingEnabled(size_t i) override { return connections.at(i).sharing; }
    bool IsInternetFirewallEnabled(size_t i) override { return connections.at(i).firewall; }
    int32_t AddPortMapping(size_t i, const PortMapping& request, int* mapping) override {
        requests.push_back({i, request});
        // A refused mapping is still stored in requests but returns a failure result and leaves
        // *mapping unset.
        if (failMappings.count(request.strName) != 0) return static_cast<int32_t>(0x80004005u);
        *mapping = static_cast<int>(requests.size());
        return 0;
    }
    int32_t EnablePortMapping(int mapping) override {
        enabled.push_back(mapping);
        // Every enable is recorded, even when enableResult makes it fail.
        return enableResult;
    }
    std::string HostAddress() override {
        calls.push_back("HostAddress");
        return address;
    }

private:
    // Steps not named in fail succeed with 0.
    int32_t Step(const std::string& name) {
        calls.push_back(name);
        auto it = fail.find(name);
        return it == fail.end() ? 0 : it->second;
    }
};
