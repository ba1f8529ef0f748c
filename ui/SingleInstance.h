// One windows program per user session. The first one to start holds a lock
// file and a local socket in the user's runtime folder; a later start finds
// the lock held, tells the first one over the socket to show its main window,
// and ends. Both are the user's own: the folder is checked to be private
// (only its owner, who must be us, may enter it), the socket accepts only its
// owner, and a lock or a socket left by a program that died is taken over.
#pragma once

#include <QLockFile>
#include <QObject>
#include <QString>
#include <memory>

class QLocalServer;

class SingleInstance : public QObject {
    Q_OBJECT
  public:
    // folder: where the lock and the socket live; empty: RuntimeFolder().
    explicit SingleInstance(QString folder = {}, QObject* parent = nullptr);
    ~SingleInstance() override;

    enum class Claim {
        First,       // we are the one: showRequested() reports later starts
        HandedOver,  // another one runs and was asked to show its main window
        Alone,       // no private folder or no lock: we run without the check
    };
    // Called once, before any window or tray icon exists.
    Claim Start();

    // The user's private runtime folder: $XDG_RUNTIME_DIR when it is ours
    // and closed to others, else a folder of our own below the temporary
    // folder, made for us alone; empty when neither can be had.
    static QString RuntimeFolder();
    // A folder that exists, is no link, belongs to us and that nobody else
    // may write or enter.
    static bool IsPrivateFolder(const QString& path);

  signals:
    // A later start asked for the main window.
    void showRequested();

  private:
    bool Listen();
    bool AskFirst();

    QString folder_;
    std::unique_ptr<QLockFile> lock_;
    QLocalServer* server_ = nullptr;
};
