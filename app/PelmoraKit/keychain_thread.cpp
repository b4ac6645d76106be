/*
 * Owns one thread with a running event loop and hands it work as queued calls to an object living
 * there.
 */
#include "keychain_thread.h"

namespace PelmoraKit {

KeychainThread& KeychainThread::instance() {
    static KeychainThread thread;
    return thread;
}

KeychainThread::KeychainThread() : context_(new QObject) {
    thread_.setObjectName(QStringLiteral("pelmora.keychain"));
    context_->moveToThread(&thread_);
    // The context object is deleted on its own thread as the loop ends, which quit() in the
    // destructor brings about.
    QObject::connect(&thread_, &QThread::finished, context_, &QObject::deleteLater);
    thread_.start();
}

KeychainThread::~KeychainThread() {
    thread_.quit();
    thread_.wait();
}

void KeychainThread::post(std::function<void()> work) {
    QMetaObject::invokeMethod(context_, std::move(work), Qt::QueuedConnection);
}

}  // namespace PelmoraKit
