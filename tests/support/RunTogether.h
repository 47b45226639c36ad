// Overlapping calls for tests: runs call(i) for every i below `threads`, each
// on a thread of its own, lets them all go at once when every one of them has
// started, and returns when all have finished.
#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace kit {

template <typename Call>
void RunTogether(int threads, Call call) {
    std::mutex lock;
    std::condition_variable changed;
    int ready = 0;
    bool go = false;
    std::vector<std::thread> running;
    for (int i = 0; i < threads; ++i) {
        running.emplace_back([&, i] {
            {
                std::unique_lock<std::mutex> hold(lock);
                ++ready;
                changed.notify_all();
                changed.wait(hold, [&] { return go; });
            }
            call(i);
        });
    }
    {
        std::unique_lock<std::mutex> hold(lock);
        changed.wait(hold, [&] { return ready == threads; });
        go = true;
    }
    changed.notify_all();
    for (std::thread& thread : running) thread.join();
}

}  // namespace kit
