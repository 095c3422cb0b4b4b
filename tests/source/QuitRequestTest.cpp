/*
 * Checks how a request to quit is carried out: save the plugin state, dismiss open modal dialogs,
 * then quit, or ask for a retry if a dialog had been open. The steps are passed in as callbacks,
 * so QuitProbe can record their order without ending the program. The fixture tests use real JUCE
 * modal components and need the message loop pumped.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "source/QuitRequest.h"
#include "tests/source/ShellFixture.h"

namespace guitarfx {
namespace {

// Records the order of the steps and stands in for open dialogs.
struct QuitProbe {
    std::vector<std::string> calls;
    int openDialogs = 0;

    // The callbacks capture this, so the probe must outlive the steps. Without a window
    // savePluginState stays empty, and RunQuitRequest has to skip it rather than call it.
    QuitSteps Steps(bool withWindow = true) {
        QuitSteps steps;
        if (withWindow) {
            steps.savePluginState = [this] { calls.push_back("save"); };
        }
        steps.dismissModalComponents = [this] {
            calls.push_back("dismiss");
            const int open = openDialogs;
            // Dismissing closes everything at once, so a repeated request gets 0 and can go on to
            // quit.
            openDialogs = 0;
            return open;
        };
        steps.retryLater = [this] { calls.push_back("retry"); };
        steps.quit = [this] { calls.push_back("quit"); };
        return steps;
    }
};

TEST(QuitRequestTest, SavesStateThenQuitsWhenNoDialogIsOpen) {
    QuitProbe probe;
    EXPECT_TRUE(RunQuitRequest(probe.Steps()));
    EXPECT_EQ(probe.calls, (std::vector<std::string>{"save", "dismiss", "quit"}));

    // Without a main window there is no state to save; quitting still works.
    QuitProbe bare;
    EXPECT_TRUE(RunQuitRequest(bare.Steps(false)));
    EXPECT_EQ(bare.calls, (std::vector<std::string>{"dismiss", "quit"}));
}

TEST(QuitRequestTest, OpenDialogIsDismissedAndTheRequestRepeatedBeforeQuitting) {
    QuitProbe probe;
    probe.openDialogs = 2;
    EXPECT_FALSE(RunQuitRequest(probe.Steps()));
    EXPECT_EQ(probe.calls, (std::vector<std::string>{"save", "dismiss", "retry"}));

    // The repeated request finds nothing open and quits; the state is saved again.
    probe.calls.clear();
    EXPECT_TRUE(RunQuitRequest(probe.Steps()));
    EXPECT_EQ(probe.calls, (std::vector<std::string>{"save", "dismiss", "quit"}));
}

class QuitRequestModalTest : public testing::ShellTest {};

TEST_F(QuitRequestModalTest, DismissesRealModalComponentsWithResultZero) {
    EXPECT_EQ(DismissModalComponents(), 0);

    juce::Component first;
    juce::Component second;
    std::vector<int> results;
    first.enterModalState(false, juce::ModalCallbackFunction::create([&](int result) { results.push_back(result); }));
    second.enterModalState(false, juce::ModalCallbackFunction::create([&](int result) { results.push_back(result); }));
    ASSERT_EQ(juce::ModalComponentManager::getInstance()->getNumModalComponents(), 2);

    EXPECT_EQ(DismissModalComponents(), 2);
    // JUCE delivers the modal callbacks from the message loop, so the results are there only after
    // pumping.
    Pump();
    EXPECT_EQ(juce::ModalComponentManager::getInstance()->getNumModalComponents(), 0);
    EXPECT_EQ(results, (std::vector<int>{0, 0}));
    EXPECT_EQ(DismissModalComponents(), 0);
}

TEST_F(QuitRequestModalTest, RetryRunsTheRequestAgainAfterTheDialogHasGone) {
    juce::Component dialog;
    dialog.enterModalState(false);

    int quits = 0;
    int requests = 0;
    std::function<void()> request;
    // The lambda calls itself through the variable declared above and is called again from a
    // timer, so request and the counters must live until the retry has run; PumpUntil waits for
    // that.
    request = [&] {
        ++requests;
        QuitSteps steps;
        steps.dismissModalComponents = DismissModalComponents;
        steps.retryLater = [&] { juce::Timer::callAfterDelay(kQuitRetryMilliseconds, [&] { request(); }); };
        steps.quit = [&] { ++quits; };
        RunQuitRequest(steps);
    };
    request();
    EXPECT_EQ(quits, 0);
    EXPECT_TRUE(PumpUntil([&] { return quits == 1; }));
    // The first request dismisses the dialog and schedules a retry; the second finds nothing open
    // and quits.
    EXPECT_EQ(requests, 2);
}

} // namespace
} // namespace guitarfx
