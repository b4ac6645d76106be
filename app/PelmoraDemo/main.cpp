// pelmora-demo: the application's main job, from the sign-in to a remote desktop, walked with
// its real windows against real servers on this machine (see road_world.h and road.h), in a
// network of its own. One line per step, "ok" or what went wrong; a screenshot of each step
// in the output folder (NN-step.png); the elapsed time. Exits 0 when every step is ok, else 1.
//
//   pelmora-demo [--show] [--out FOLDER] [--log FILE]
//
// The windows show on an X server of the program's own, or with --show on the user's display
// (the mouse and keyboard are driven there: hands off while it runs). FOLDER defaults to
// build/demo. With --log, what the libraries and the servers print (FreeRDP's own log among
// it) goes to FILE, and only the steps to standard output.

#include <QtQml/qqmlextensionplugin.h>
#include <QDir>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QQuickStyle>
#include <QQuickWindow>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "appearance.h"
#include "application_names.h"
#include "client_desktop.h"
#include "road.h"
#include "road_world.h"
#include "tokens.h"

Q_IMPORT_QML_PLUGIN(Pelmora_UIPlugin)
Q_IMPORT_QML_PLUGIN(Pelmora_AppPlugin)

namespace {

struct Step {
    const char* file;  // the screenshot's name
    const char* title;
    std::function<std::string()> run;
};

double secondsSince(const QElapsedTimer& clock) { return static_cast<double>(clock.elapsed()) / 1000.0; }

int usage() {
    std::fprintf(stderr, "usage: pelmora-demo [--show] [--out FOLDER] [--log FILE]\n");
    return 2;
}

// Standard output and error (this process's and its children's) go to `path` from now on;
// the stream returned writes where standard output went before. Null when the file cannot
// be opened.
FILE* divertOutput(const char* path) {
    const int log = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (log < 0) return nullptr;
    FILE* report = ::fdopen(::dup(STDOUT_FILENO), "w");
    std::fflush(stdout);
    ::dup2(log, STDOUT_FILENO);
    ::dup2(log, STDERR_FILENO);
    ::close(log);
    return report;
}

}  // namespace

int main(int argc, char** argv) {
    bool show = false;
    QString out = "build/demo";
    const char* logPath = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--show") == 0) {
            show = true;
        } else if (std::strcmp(argv[i], "--out") == 0 && i + 1 < argc) {
            out = QString::fromLocal8Bit(argv[++i]);
        } else if (std::strcmp(argv[i], "--log") == 0 && i + 1 < argc) {
            logPath = argv[++i];
        } else {
            return usage();
        }
    }
    FILE* report = stdout;
    if (logPath != nullptr && (report = divertOutput(logPath)) == nullptr) {
        std::printf("pelmora-demo: cannot write the log %s\n", logPath);
        return 1;
    }
    QElapsedTimer clock;
    clock.start();

    std::string failure;
    const auto desktop = PelmoraDemo::ClientDesktop::start(
        show ? PelmoraDemo::ClientDesktop::Display::Users : PelmoraDemo::ClientDesktop::Display::Own,
        failure);
    if (!desktop) {
        std::fprintf(report, "pelmora-demo: %s\n", failure.c_str());
        return 1;
    }
    if (!desktop->networkFailure().empty()) {
        std::fprintf(report, "pelmora-demo: no network namespace of its own: %s\n",
                     desktop->networkFailure().c_str());
        return 1;
    }
    // The pictures are taken in the light appearance unless the caller asks for another; a
    // person watching sees the desktop's own.
    if (!show && qEnvironmentVariableIsEmpty("PELMORA_APPEARANCE")) qputenv("PELMORA_APPEARANCE", "light");

    QQuickStyle::setStyle("Basic");
    QGuiApplication app(argc, argv);
    PelmoraApp::nameApplication();
    PelmoraUI::Tokens::instance()->appearance().reload();

    const auto world = PelmoraDemo::RoadWorld::start(failure);
    if (!world) {
        std::fprintf(report, "pelmora-demo: %s\n", failure.c_str());
        return 1;
    }
    if (!QDir().mkpath(out)) {
        std::fprintf(report, "pelmora-demo: cannot make the folder %s\n", qPrintable(out));
        return 1;
    }
    // Pictures of an earlier run would pass for this run's.
    for (const QString& old : QDir(out).entryList({"[0-9][0-9]-*.png"}, QDir::Files)) QDir(out).remove(old);

    PelmoraDemo::Road road(*world, desktop->display());
    // Keys that sit at the same place on every layout, so that the check holds on the user's
    // own keyboard layout too.
    const std::vector<PelmoraDemo::Road::KeyCheck> keys = {
        {"space", "key press 65 space", "key release 65 space"},
        {"Return", "key press 36 Return", "key release 36 Return"},
    };
    const std::vector<Step> steps = {
        {"sign-in", "the sign-in screen", [&] { return road.showSignIn(); }},
        {"code", "the e-mail address typed, the service's code filled in",
         [&] { return road.requestCode(); }},
        {"devices", "signed in: the devices, the host online", [&] { return road.showDevices(); }},
        {"open-host", "a click on the host opens its window", [&] { return road.openHost(); }},
        {"windows-sign-in", "the Windows sign-in typed", [&] { return road.typeWindowsSignIn(); }},
        {"remote-desktop", "the remote desktop visible", [&] { return road.showRemoteDesktop(); }},
        {"keys", "keys typed reach the remote desktop", [&] { return road.typeKeys(keys); }},
        {"resize", "the window resized, one new desktop size asked for", [&] { return road.resize(); }},
        {"settings", "Ctrl+, opens the settings", [&] { return road.openSettings(); }},
        {"sign-out", "signed out in the settings: the sign-in screen again", [&] { return road.signOut(); }},
    };

    int status = 0;
    for (size_t i = 0; i < steps.size(); ++i) {
        QElapsedTimer stepClock;
        stepClock.start();
        const std::string result = steps[i].run();
        const QString shot = QDir(out).filePath(QString::asprintf("%02zu-%s.png", i + 1, steps[i].file));
        if (QQuickWindow* window = road.frontWindow()) window->grabWindow().save(shot);
        if (result.empty()) {
            std::fprintf(report, "%02zu %-58s ok  %5.1f s\n", i + 1, steps[i].title, secondsSince(stepClock));
        } else {
            std::fprintf(report, "%02zu %-58s FAILED: %s\n", i + 1, steps[i].title, result.c_str());
            status = 1;
        }
        std::fflush(report);
        if (status != 0) break;
        // A person watching gets a moment to see each step's result.
        if (show) PelmoraDemo::runEvents(std::chrono::milliseconds(1500));
    }
    road.shutdown();
    std::fprintf(report, "%s in %.1f s; screenshots in %s\n", status == 0 ? "every step ok" : "failed",
                 secondsSince(clock), qPrintable(QDir(out).absolutePath()));
    if (status != 0 && logPath != nullptr)
        std::fprintf(report, "what the libraries and servers said: %s\n", logPath);
    std::fflush(report);
    return status;
}
