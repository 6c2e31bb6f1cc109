/*
 * Methods record their call, with any argument after a colon, and return scripted results. listed,
 * enabled and path decide what FindApplication and GetApplicationEnabled report.
 * PutProcessImageFileName and PutName stage values that only a successful AddApplication copies
 * into addedPath and addedName. Step counts calls per step name so that one numbered call can be
 * made to fail.
 */
#pragma once
// Scripted Windows Firewall: records every call by name and fails the steps
// named in `fail` with the given result.
#include <map>
#include <string>
#include <vector>

#include "hostfw/WindowsFirewallApi.h"

class FakeWindowsFirewallApi : public WindowsFirewallApi {
public:
    std::vector<std::string> calls;
    // Step name -> result for every call of that step, or "name#n" for its n-th call only.
    std::map<std::string, int32_t> fail;
    std::vector<std::string> unallocatable;  // texts AllocateText refuses
    std::string path = "/opt/kestrova/bin/kestrova-receiver";
    bool listed = false;   // the executable is in the collection
    bool enabled = false;  // ... and enabled there
    std::string addedPath, addedName;

    int32_t InitializeCom() override { return Step("InitializeCom"); }
    void UninitializeCom() override { calls.push_back("UninitializeCom"); }
    int32_t CreateManager() override { return Step("CreateManager"); }
    int32_t GetLocalPolicy() override { return Step("GetLocalPolicy"); }
    int32_t GetCurrentProfile() override { return Step("GetCurrentProfile"); }
    void ReleaseProfile() override { calls.push_back("ReleaseProfile"); }
    std::string ExecutablePath() override {
        calls.push_back("ExecutablePath");
        return path;
    }
    int32_t GetAuthorizedApplications() override { return Step("GetAuthorizedApplications"); }
    int32_t FindApplication(const std::string& imagePath) override {
        int32_t r = Step("FindApplication:" + imagePath);
        if (r < 0) return r;
        // A scripted failure wins; otherwise the application is found only when listed and the
        // path matches, and a fixed not-found result is returned.
        return listed && imagePath == path ? 0 : static_cast<int32_t>(0x80070002u);
    }
    int32_t GetApplicationEnabled(bool* e) override {
        int32_t r = Step("GetApplicationEnabled");
        // *e is written only when the step succeeds.
        if (r >= 0) *e = enabled;
        return r;
    }
    int32_t CreateApplication() override { return Step("CreateApplication"); }
    bool AllocateText(const std::string& text) override {
        calls.push_back("AllocateText:" + text);
        // Refused texts return false; the call is recorded either way.
        for (const auto& t : unallocatable)
            if (t == text) return false;
        return true;
    }
    int32_t PutProcessImageFileName(const std::string& imagePath) override {
        int32_t r = Step("PutProcessImageFileName:" + imagePath);
        if (r >= 0) pendingPath = imagePath;
        return r;
    }
    int32_t PutName(const std::string& name) override {
        int32_t r = Step("PutName:" + name);
        if (r >= 0) pendingName = name;
        return r;
    }
    int32_t AddApplication() override {
        int32_t r = Step("AddApplication");
        if (r >= 0) {
            addedPath = pendingPath;
            addedName = pendingName;
        }
        return r;
    }

private:
    int32_t Step(const std::string& call) {
        calls.push_back(call);
        // The step name is the text before the first colon, so "FindApplication:/x" counts and
        // fails as FindApplication; its n-th call, counted from 1, checks "name#n" before the
        // plain name.
        std::string name = call.substr(0, call.find(':'));
        int n = ++counts[name];
        auto it = fail.find(name + "#" + std::to_string(n));
        if (it == fail.end()) it = fail.find(name);
        return it == fail.end() ? 0 : it->second;
    }
    // Per-name call counts, kept for the object's whole life.
    std::map<std::string, int> counts;
    std::string pendingPath, pendingName;
};
