// The information panel of the main window: the local news page, reloaded
// now and then together with a start of the companion scanner.
#pragma once

#include <QString>
#include <QUrl>
#include <functional>

class QLabel;
class QTextBrowser;

namespace ov {
class Platform;
}

class InfoPanel {
  public:
    // The widgets belong to the main window; they must outlive this object.
    // The panel shows only local files: links never load anything remote
    // into it (web addresses open in the desktop's browser).
    InfoPanel(ov::Platform& os, QTextBrowser* page, QLabel* counter, QString programFolder);

    // Start-up: shows programFolder + "/if.htm".
    void NavigateHome();
    // One tick of the panel's one-second timer: advances the counter; at
    // kRefreshAt it turns back to "1", reloads the page and starts the
    // scanner. A page that could not be read is tried once more on the tick
    // after the failure, then not again before the next reload.
    void Tick();

    // The address "Orvanta Firewall ON-LINE" opens.
    static QUrl OnlinePageUrl();
    // Opens the product's page in the desktop's browser.
    static void OpenOnlinePage();
    // How web addresses are opened; tests replace it. Defaults to
    // QDesktopServices::openUrl.
    static std::function<bool(const QUrl&)>& UrlOpener();

    // The counter value at which the page is reloaded and the scanner started.
    static constexpr int kRefreshAt = 599;

    QString PagePath() const { return programFolder_ + QStringLiteral("/if.htm"); }
    QString ScannerPath() const { return programFolder_ + QStringLiteral("/tolvisk"); }
    // True when the last navigation found the page readable.
    bool PageLoaded() const { return pageLoaded_; }
    // How many times the page was navigated to since construction.
    int Navigations() const { return navigations_; }

  private:
    void Navigate();
    void OnCounterChanged();
    void OnLinkClicked(const QUrl& url);

    ov::Platform& os_;
    QTextBrowser* page_;
    QLabel* counter_;
    QString programFolder_;
    bool pageLoaded_ = false;
    bool retryDue_ = false;  // a failed navigation waits for its one retry
    bool retriedThisPeriod_ = false;
    int navigations_ = 0;
};
