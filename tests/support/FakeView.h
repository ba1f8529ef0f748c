// A MonitorView that records what the monitor shows, for the logic tests;
// with the other shared test helpers.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/MonitorView.h"
#include "support/TestSupport.h"

namespace ov::test {

class FakeView : public MonitorView {
  public:
    SecurityLevel level = SecurityLevel::Normal;
    bool visible = false;
    bool showResult = true;                             // what ShowConsentPrompt answers
    bool throwOnShow = false;                           // ShowConsentPrompt throws instead
    std::function<void(const ConsentRequest&)> onShow;  // runs inside ShowConsentPrompt

    std::vector<int> trayImages;
    std::vector<std::vector<ListItem>> refreshes;
    std::vector<Counters> refreshCounters;
    int idleTimerStarts = 0;
    std::vector<ConsentRequest> prompts;
    std::vector<uint64_t> closedPrompts;  // ids taken off the screen by the service
    std::vector<std::string> serviceAlerts;

    SecurityLevel Level() override { return level; }
    bool MainWindowVisible() override { return visible; }
    void SetTrayImage(int image) override { trayImages.push_back(image); }
    void RefreshList(const std::vector<ListItem>& items, const Counters& counters) override {
        refreshes.push_back(items);
        refreshCounters.push_back(counters);
    }
    void StartIdleTimer() override { ++idleTimerStarts; }
    bool ShowConsentPrompt(const ConsentRequest& request) override {
        if (onShow) onShow(request);
        if (throwOnShow) throw std::runtime_error("window could not be created");
        if (showResult) prompts.push_back(request);
        return showResult;
    }
    void CloseConsentPrompt(uint64_t id) override { closedPrompts.push_back(id); }
    void ShowServiceAlert(const std::string& text) override { serviceAlerts.push_back(text); }
};

}  // namespace ov::test
