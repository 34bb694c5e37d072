// The calling thread's identifier and whether a thread still runs, as the channel uses them
// for the MQTT library's receiving thread: identifiers that tell running threads apart, a
// running thread that runs, an ended one that soon no longer does, and no thread of another
// process counted as one of ours.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "PlatformChild.h"
#include "thread_id.h"

using quorvane_test::ChildResult;
using quorvane_test::RunChild;

namespace {

constexpr int kThreads = 8;
constexpr auto kWait = std::chrono::seconds(10);
constexpr const char* kParentThreadVariable = "QUORVANE_TEST_PARENT_THREAD";

// Threads that start, each ask for their identifier twice, and then wait until released, so
// that all of them run at the same time. Released and joined when destroyed.
class WaitingThreads {
public:
    explicit WaitingThreads(int nCount) {
        for (int i = 0; i < nCount; ++i) {
            threads.emplace_back([this] {
                const ThreadId nFirst = CurrentThreadId();
                const ThreadId nSecond = CurrentThreadId();
                std::unique_lock<std::mutex> lock(mtx);
                vecIds.push_back(nFirst);
                bEachSawOne = bEachSawOne && nFirst == nSecond;
                cv.notify_all();
                cv.wait(lock, [this] { return bReleased; });
            });
        }
    }
    ~WaitingThreads() {
        Release();
        for (std::thread& thread : threads) thread.join();
    }
    WaitingThreads(const WaitingThreads&) = delete;
    WaitingThreads& operator=(const WaitingThreads&) = delete;

    // The identifiers of all of them once all have started; fewer when that takes too long.
    std::vector<ThreadId> Ids() {
        std::unique_lock<std::mutex> lock(mtx);
        cv.wait_for(lock, kWait, [this] { return vecIds.size() == threads.size(); });
        return vecIds;
    }
    bool EachSawOneIdentifier() {
        std::lock_guard<std::mutex> lock(mtx);
        return bEachSawOne;
    }
    void Release() {
        std::lock_guard<std::mutex> lock(mtx);
        bReleased = true;
        cv.notify_all();
    }

private:
    std::mutex mtx;
    std::condition_variable cv;
    std::vector<ThreadId> vecIds;
    bool bEachSawOne = true;
    bool bReleased = false;
    std::vector<std::thread> threads;
};

// Whether the thread is seen to end within kWait.
bool EndsSoon(ThreadId nThreadId) {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (ThreadRuns(nThreadId)) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

void SetEnvironment(const char* szName, const std::string& strValue) {
#if defined(_WIN32)
    _putenv_s(szName, strValue.c_str());
#else
    setenv(szName, strValue.c_str(), 1);
#endif
}

}  // namespace

TEST(ThreadId, StaysOnAThreadAndTellsThreadsThatRunTogetherApart) {
    const ThreadId nMain = CurrentThreadId();
    EXPECT_EQ(CurrentThreadId(), nMain);
    WaitingThreads threads(kThreads);
    const std::vector<ThreadId> vecIds = threads.Ids();
    ASSERT_EQ(vecIds.size(), static_cast<size_t>(kThreads));
    std::set<ThreadId> distinct(vecIds.begin(), vecIds.end());
    distinct.insert(nMain);
    EXPECT_EQ(distinct.size(), static_cast<size_t>(kThreads + 1));
    EXPECT_TRUE(threads.EachSawOneIdentifier());
}

TEST(ThreadId, ARunningThreadRunsAndAnEndedOneSoonNoLonger) {
    EXPECT_TRUE(ThreadRuns(CurrentThreadId()));
    std::vector<ThreadId> vecIds;
    {
        WaitingThreads threads(kThreads);
        vecIds = threads.Ids();
        ASSERT_EQ(vecIds.size(), static_cast<size_t>(kThreads));
        // Waiting, not ended.
        for (ThreadId nId : vecIds) EXPECT_TRUE(ThreadRuns(nId)) << nId;
    }
    for (ThreadId nId : vecIds) EXPECT_TRUE(EndsSoon(nId)) << nId;
    EXPECT_TRUE(ThreadRuns(CurrentThreadId()));
}

TEST(ThreadId, AnIdentifierNoThreadHasDoesNotRun) {
    for (ThreadId nId : {ThreadId{0}, std::numeric_limits<ThreadId>::max()}) EXPECT_FALSE(ThreadRuns(nId)) << nId;
}

// Exit codes: 0 as expected, 3 its own thread did not run, 4 its parent's thread was taken
// for one of its own, 5 no parent thread given.
QV_CHILD_ACTION(AsksAboutItsParentsThread) {
    const char* szParent = std::getenv(kParentThreadVariable);
    if (szParent == nullptr || *szParent == '\0') return 5;
    if (!ThreadRuns(CurrentThreadId())) return 3;
    return ThreadRuns(static_cast<ThreadId>(std::stoull(szParent))) ? 4 : 0;
}

TEST(ThreadId, AThreadOfAnotherProcessIsNotOneOfOurs) {
    // This thread runs, and waits for the child, all the while the child asks about it.
    SetEnvironment(kParentThreadVariable, std::to_string(CurrentThreadId()));
    const ChildResult child = RunChild("AsksAboutItsParentsThread");
    ASSERT_TRUE(child.bFinished);
    EXPECT_EQ(child.nExitCode, 0);
}
