#pragma once
// One receiver per user: the first start holds an exclusive lock on a file and
// listens on a local socket beside it; a later start finds the lock taken and
// asks the first, over that socket, to bring its window forward.
#include <atomic>
#include <functional>
#include <string>
#include <thread>

class SingleInstance {
public:
    enum class Role { First, Second, Error };

    // Files are "<dir>/<name>.lock" and "<dir>/<name>.sock".
    SingleInstance(std::string dir, std::string name);
    // Stops listening and releases the lock.
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // First: took the lock and listens; every request of a later start calls
    // onRaise on the listening thread. Second: another instance holds the lock
    // and was asked to raise its window. Error: neither (ErrorText says why).
    Role Acquire(std::function<void()> onRaise);

    const std::string& ErrorText() const { return m_error; }
    const std::string& LockPath() const { return m_lockPath; }
    const std::string& SocketPath() const { return m_socketPath; }

    // $XDG_RUNTIME_DIR, else /tmp.
    static std::string DefaultDir();
    // The file name stem for dir: the product name, with the user id added in a
    // directory every user shares.
    static std::string DefaultName(const std::string& dir);

private:
    bool Listen();
    bool AskFirst();
    void Serve();

    std::string m_lockPath;
    std::string m_socketPath;
    std::string m_error;
    int m_lockFd = -1;
    int m_listenFd = -1;
    int m_stopFd = -1;
    std::function<void()> m_onRaise;
    std::thread m_thread;
};
