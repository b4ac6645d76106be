#pragma once
// One running application per user. The first start holds a lock file in the user's runtime
// folder and listens on a local socket beside it; a later start finds the lock held, asks the
// running one through the socket to show its main window, and exits. Both files are the
// user's own (the runtime folder is private, the socket is made for the user only). A lock
// left by a process that is gone counts as free.
//
// Main thread only; claim() needs a Qt application.

#include <QObject>
#include <QString>

#include <chrono>
#include <memory>

class QLocalServer;
class QLockFile;

namespace PelmoraApp {

class SingleInstance : public QObject {
    Q_OBJECT

public:
    enum class Outcome {
        first,        // this process is the one instance; it listens for later starts
        handedOver,   // another one runs and was asked to show itself
        unreachable,  // another one holds the lock but did not answer in time
    };

    // `name` names the files ("<name>.lock", "<name>.socket") in `folder` (the user's runtime
    // folder when empty). A running instance that is still starting gets up to `patience` to
    // begin listening.
    explicit SingleInstance(const QString& name, const QString& folder = QString(),
                            QObject* parent = nullptr);
    ~SingleInstance() override;

    Outcome claim(std::chrono::milliseconds patience = std::chrono::seconds(3));

    [[nodiscard]] QString lockPath() const { return lockPath_; }
    [[nodiscard]] QString socketPath() const { return socketPath_; }

signals:
    // A later start asked for the main window.
    void raiseRequested();

private:
    bool listen();
    [[nodiscard]] bool askRunningInstance() const;

    QString lockPath_;
    QString socketPath_;
    std::unique_ptr<QLockFile> lock_;
    QLocalServer* server_ = nullptr;  // child, while this is the first
};

}  // namespace PelmoraApp
