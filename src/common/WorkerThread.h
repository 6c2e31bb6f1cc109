#pragma once
// Threads bound to one member function of one object. Owners join them before
// freeing them.
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class WorkerThread {
public:
    explicit WorkerThread(std::function<void()> body) : m_thread(std::move(body)) {}
    // Joins if still joinable: a thread is never left running behind its owner.
    // A thread that frees its own WorkerThread cannot join itself; it is detached.
    ~WorkerThread() {
        if (m_thread.joinable()) {
            if (IsCurrent()) m_thread.detach();
            else m_thread.join();
        }
    }
    WorkerThread(const WorkerThread&) = delete;
    WorkerThread& operator=(const WorkerThread&) = delete;

    void Join() {
        if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id()) m_thread.join();
    }
    // Lets the thread run on by itself (the short-lived closer thread).
    void Detach() {
        if (m_thread.joinable()) m_thread.detach();
    }
    bool Joinable() const { return m_thread.joinable(); }
    bool IsCurrent() const { return m_thread.get_id() == std::this_thread::get_id(); }
    std::thread::id Id() const { return m_thread.get_id(); }

    // Runs obj->fn() on a new thread.
    template <class T>
    static std::unique_ptr<WorkerThread> Start(T* obj, void (T::*fn)()) {
        return std::make_unique<WorkerThread>([obj, fn] { (obj->*fn)(); });
    }

private:
    std::thread m_thread;
};

class ThreadGroup {
public:
    ~ThreadGroup() { JoinAll(); }

    template <class T>
    WorkerThread* CreateThread(T* obj, void (T::*fn)()) {
        std::lock_guard<std::mutex> g(m_lock);
        m_threads.push_back(WorkerThread::Start(obj, fn));
        return m_threads.back().get();
    }
    WorkerThread* CreateThread(std::function<void()> body) {
        std::lock_guard<std::mutex> g(m_lock);
        m_threads.push_back(std::make_unique<WorkerThread>(std::move(body)));
        return m_threads.back().get();
    }
    // Joins every thread of the group (not the calling one) and forgets them.
    void JoinAll();
    size_t Size() {
        std::lock_guard<std::mutex> g(m_lock);
        return m_threads.size();
    }

private:
    std::mutex m_lock;
    std::vector<std::unique_ptr<WorkerThread>> m_threads;
};
