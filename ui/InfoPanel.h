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
    InfoPanel(ov::Platform& os, QTextBrowser* www, QLabel* countx, QString programFolder);

    // Start-up: shows programFolder + "/if.htm".
    void NavigateHome();
    // One tick of the panel's one-second timer.
    void Tick();

    // The address "Orvanta Firewall ON-LINE" opens.
    static QUrl OnlinePageUrl();
    // Opens the product's page in the desktop's browser.
    static void OpenOnlinePage();
    // How OpenOnlinePage opens an address; tests replace it. Defaults to
    // QDesktopServices::openUrl.
    static std::function<bool(const QUrl&)>& UrlOpener();

    // The counter value at which the page is reloaded and the scanner started.
    static constexpr int kRefreshAt = 599;

    // True when the last navigation found the page readable.
    bool PageLoaded() const { return pageLoaded_; }

  private:
    bool LoadPage();
    int Counter() const;

    ov::Platform& os_;
    QTextBrowser* www_;
    QLabel* countx_;
    QString programFolder_;
    bool pageLoaded_ = false;
    bool retriedThisPeriod_ = false;
};
