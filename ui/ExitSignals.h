// Ends the program the orderly way when it is asked to from outside: SIGTERM,
// SIGINT and SIGHUP run the same steps as "Ukončit" (thaw what was frozen,
// take the tray icon away, leave). The handler itself only writes the
// signal's number into a pipe; the event loop reads it and calls back.
#pragma once

#include <QObject>
#include <functional>

class QSocketNotifier;

class ExitSignals : public QObject {
  public:
    // One instance at a time. A signal that the starting process set to be
    // ignored (nohup, a background job of a script) stays ignored.
    explicit ExitSignals(std::function<void(int signal)> onSignal, QObject* parent = nullptr);
    // Puts the previous handlers back.
    ~ExitSignals() override;
    ExitSignals(const ExitSignals&) = delete;
    ExitSignals& operator=(const ExitSignals&) = delete;

    // Whether the signal is caught (false when it was inherited as ignored).
    bool Handles(int signal) const;

  private:
    void ReadPipe();

    std::function<void(int)> onSignal_;
    QSocketNotifier* notifier_ = nullptr;
    int readFd_ = -1;
};
