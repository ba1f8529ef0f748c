#include "ui/InfoPanel.h"

#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QTextBrowser>
#include <QTextDocument>

#include "platform/Platform.h"

InfoPanel::InfoPanel(ov::Platform& os, QTextBrowser* page, QLabel* counter, QString programFolder)
    : os_(os), page_(page), counter_(counter), programFolder_(std::move(programFolder)) {
    if (page_ != nullptr) {
        // Links are handled here, never followed by the browser itself.
        page_->setOpenLinks(false);
        page_->setOpenExternalLinks(false);
        QObject::connect(page_, &QTextBrowser::anchorClicked, page_,
                         [this](const QUrl& url) { OnLinkClicked(url); });
    }
    if (counter_ != nullptr && counter_->text().isEmpty()) counter_->setText(QStringLiteral("1"));
}

void InfoPanel::NavigateHome() {
    retriedThisPeriod_ = false;
    Navigate();
}

void InfoPanel::Navigate() {
    ++navigations_;
    retryDue_ = false;
    QFile file(PagePath());
    if (!file.open(QIODevice::ReadOnly)) {
        pageLoaded_ = false;
        if (!retriedThisPeriod_) retryDue_ = true;
        return;
    }
    const QString html = QString::fromUtf8(file.readAll());
    pageLoaded_ = true;
    if (page_ == nullptr) return;
    // Relative pictures of the page resolve inside the program folder; the
    // browser loads local files only.
    page_->document()->setBaseUrl(QUrl::fromLocalFile(programFolder_ + QStringLiteral("/")));
    page_->setHtml(html);
}

void InfoPanel::Tick() {
    if (retryDue_) {
        retriedThisPeriod_ = true;
        Navigate();
    }
    if (counter_ == nullptr) return;
    counter_->setText(QString::number(counter_->text().toInt() + 1));
    OnCounterChanged();
}

void InfoPanel::OnCounterChanged() {
    if (counter_->text() != QString::number(kRefreshAt)) return;
    counter_->setText(QStringLiteral("1"));
    NavigateHome();
    // The scanner is started hidden and not waited for; when it is missing
    // or cannot start there is nothing to do until the next period.
    const QString scanner = ScannerPath();
    const QFileInfo info(scanner);
    if (info.isFile() && info.isExecutable()) {
        (void)os_.SpawnDetached(QFile::encodeName(scanner).toStdString());
    }
}

void InfoPanel::OnLinkClicked(const QUrl& link) {
    const QUrl url = page_->document()->baseUrl().resolved(link);
    if (url.isLocalFile()) {
        // Another page of the program folder: shown in the panel.
        const QString path = QDir::cleanPath(url.toLocalFile());
        const QString folder = QDir::cleanPath(programFolder_) + QStringLiteral("/");
        QFile file(path);
        if (path.startsWith(folder) && file.open(QIODevice::ReadOnly)) {
            page_->setHtml(QString::fromUtf8(file.readAll()));
        }
        return;
    }
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("http") || scheme == QLatin1String("https")) {
        if (UrlOpener()) UrlOpener()(url);
    }
}

QUrl InfoPanel::OnlinePageUrl() {
    return QUrl(QStringLiteral("http://www.orvanta.example/firewall.php"));
}

std::function<bool(const QUrl&)>& InfoPanel::UrlOpener() {
    static std::function<bool(const QUrl&)> opener = [](const QUrl& url) {
        return QDesktopServices::openUrl(url);
    };
    return opener;
}

void InfoPanel::OpenOnlinePage() {
    if (UrlOpener()) UrlOpener()(OnlinePageUrl());
}
