#pragma once
// The Windows Firewall calls the registration makes, flattened into one
// interface: the implementation holds the manager, policy, profile, the
// authorized-applications collection and the application object between calls.
// Results are 32-bit system result codes: >= 0 success, < 0 failure.
#include <cstdint>
#include <string>

class WindowsFirewallApi {
public:
    // Result of InitializeCom when the thread already runs another concurrency mode.
    static constexpr int32_t kChangedMode = static_cast<int32_t>(0x80010106u);
    // Result written when a text could not be allocated.
    static constexpr int32_t kOutOfMemory = static_cast<int32_t>(0x8007000Eu);

    virtual ~WindowsFirewallApi() = default;

    // Initialises COM for the calling thread (apartment threaded, no OLE1 DDE).
    virtual int32_t InitializeCom() = 0;
    virtual void UninitializeCom() = 0;

    // The firewall manager (in-process), its local policy and the current profile.
    virtual int32_t CreateManager() = 0;
    virtual int32_t GetLocalPolicy() = 0;
    virtual int32_t GetCurrentProfile() = 0;
    // Releases the profile and whatever else the calls above obtained; harmless
    // when nothing was obtained.
    virtual void ReleaseProfile() = 0;

    // Full path of the running executable (at most 260 characters).
    virtual std::string ExecutablePath() = 0;

    // The profile's authorized-applications collection.
    virtual int32_t GetAuthorizedApplications() = 0;
    // Looks the image path up in the collection; a failure means not found.
    virtual int32_t FindApplication(const std::string& imagePath) = 0;
    // Enabled state of the application found last.
    virtual int32_t GetApplicationEnabled(bool* enabled) = 0;

    // A new authorized-application object (in-process).
    virtual int32_t CreateApplication() = 0;
    // Turns a text into the system's text form; false when it could not be allocated.
    virtual bool AllocateText(const std::string& text) = 0;
    virtual int32_t PutProcessImageFileName(const std::string& imagePath) = 0;
    virtual int32_t PutName(const std::string& name) = 0;
    // Adds the new application object to the collection.
    virtual int32_t AddApplication() = 0;
};
