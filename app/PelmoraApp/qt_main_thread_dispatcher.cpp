/*
 * Queues each task on the application object, so it runs later from the event loop, not inside
 * post().
 */
#include "qt_main_thread_dispatcher.h"

#include <QCoreApplication>
#include <QMetaObject>

namespace PelmoraApp {

void QtMainThreadDispatcher::post(std::function<void()> task) {
    QCoreApplication* app = QCoreApplication::instance();
    if (app == nullptr) return;
    QMetaObject::invokeMethod(app, std::move(task), Qt::QueuedConnection);
}

}  // namespace PelmoraApp
