// Engine start and stop, in a network namespace of its own: the engine
// broadcasts on every adapter, so it never starts in the machine's namespace.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include "engine/engine.h"
#include "engine/config.h"
#include "engine/wire.h"
#include "service/service_layer.h"
#include "platform/sync.h"

namespace {

// Runs body in a child process moved into a fresh, empty network namespace
// and a scratch current directory; the child's exit code is body's result.
int InOwnNamespace(const std::function<int()> &body)
{
    pid_t pid = fork();
    if (pid == 0) {
        char dir[] = "/tmp/enginetestXXXXXX";
        if (unshare(CLONE_NEWNET) != 0 || !mkdtemp(dir) || chdir(dir) != 0)
            _exit(100);
        _exit(body());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 101;
}

class EngineLifecycle : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root for a network namespace of its own";
    }
};

TEST_F(EngineLifecycle, StartsEveryThreadWithoutSettingsAndStopEndsThemAll)
{
    int rc = InOwnNamespace([] {
        // No cfg/define.ecf here: the start reports 0 but every thread runs.
        AddEngineSubsystems();
        if (EngineStart() != CONFIG_UNUSABLE)
            return 1;
        // Eight threads at once (the operation timeout thread among them),
        // and ReceiveThread after the first adapter refresh.
        for (int i = 0; i < 100 && ThreadGroupCount(GROUP_ENGINE) < 9; i++)
            usleep(50000);
        if (ThreadGroupCount(GROUP_ENGINE) != 9)
            return 3;
        if (EngineStop() != 1)
            return 4;
        return ThreadGroupCount(GROUP_ENGINE) == 0 ? 0 : 5;
    });
    EXPECT_EQ(0, rc);
}

TEST(Sequence, StartsAtOneAndSkipsZeroAcrossTheWrap)
{
    // A fresh process: nothing has taken a number yet (the monitor thread
    // takes one every turn once the engine runs).
    pid_t pid = fork();
    if (pid == 0) {
        if (NextSequence() != 1)
            _exit(1);
        uint16_t previous = 1;
        for (int i = 0; i < 3 * 65536; i++) {
            uint16_t s = NextSequence();
            if (s == 0)
                _exit(2);
            if (s != (uint16_t)(previous == 65535 ? 1 : previous + 1))
                _exit(3);
            previous = s;
        }
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));
}

}  // namespace
