#include "common/WorkerThread.h"

void ThreadGroup::JoinAll() {
    // Joined outside the group lock so a thread of the group may still add a
    // thread while it ends; threads added meanwhile are joined in the next round.
    for (;;) {
        std::vector<std::unique_ptr<WorkerThread>> threads;
        {
            std::lock_guard<std::mutex> g(m_lock);
            threads.swap(m_threads);
        }
        if (threads.empty()) return;
        for (auto& t : threads) t->Join();
        // Destruction detaches the calling thread's own entry, if any.
    }
}
