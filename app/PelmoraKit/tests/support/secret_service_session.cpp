/*
 * Runs a private keyring daemon inside its own D-Bus session and talks to it over that bus.
 * start() spawns the shell script below under dbus-run-session, hands it the password through one
 * pipe and reads the daemon's pid and the bus address back through another. It then puts the
 * address in the environment and polls until the default collection is unlocked. The remaining
 * instance methods are blocking calls to that bus, or signals to the pid kept in daemon_. Qt
 * connects its session bus on first use, so the address has to be in the environment before that.
 */
#include "secret_service_session.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDir>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>
#include <chrono>
#include <csignal>
#include <optional>

extern char** environ;

namespace PelmoraKit::testing {
namespace {

const QString service = QStringLiteral("org.freedesktop.secrets");
const QString servicePath = QStringLiteral("/org/freedesktop/secrets");
const QString serviceInterface = QStringLiteral("org.freedesktop.Secret.Service");
// The script creates and unlocks the login collection with these bytes, and unlockDefault() sends
// them again later, so both must use the same value. It travels as one line and must hold no
// newline.
const QByteArray loginPassword = "pelmora-test-login";

using Clock = std::chrono::steady_clock;

// Blocks for the reply for at most 5 s (5000 ms). A failure or a timeout comes back as an error
// message, not an exception, so callers check for ReplyMessage before they read the arguments.
QDBusMessage callService(const QString& path, const QString& interface, const QString& method,
                         const QList<QVariant>& arguments) {
    QDBusMessage call = QDBusMessage::createMethodCall(service, path, interface, method);
    call.setArguments(arguments);
    return QDBusConnection::sessionBus().call(call, QDBus::Block, 5000);
}

// Runs in the session: reads the password, starts the daemon with it, says the daemon's pid and
// the bus address, then waits for the end of its standard input (this process ending) before
// it ends the daemon, which ends the session, and removes the directory ($1).
const char sessionScript[] = R"sh(
IFS= read -r password
printf %s "$password" | gnome-keyring-daemon --foreground --unlock --components=secrets >&2 &
daemon=$!
echo "$daemon $DBUS_SESSION_BUS_ADDRESS"
cat > /dev/null
kill "$daemon" 2> /dev/null
wait
rm -rf "$1"
)sh";

// One line from `fd`, waiting until `deadline`.
QByteArray readLine(int fd, Clock::time_point deadline) {
    QByteArray line;
    char byte;
    while (!line.endsWith('\n')) {
        // Worked out afresh for each byte, so the deadline bounds the whole line and not the gap
        // between two bytes. With 0.4 ms left the cast gives 0, which counts as expired.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd wait{fd, POLLIN, 0};
        if (left <= 0 || ::poll(&wait, 1, static_cast<int>(left)) <= 0) return {};
        // Reading one byte at a time leaves whatever follows the newline in the pipe. End of file,
        // as when the session dies early, reads 0 bytes and gives an empty line, just as a timeout
        // does; a part of a line is dropped.
        if (::read(fd, &byte, 1) != 1) return {};
        line.append(byte);
    }
    return line.trimmed();
}

}  // namespace

// Looks both programs up in this process's PATH, the same one start() hands to the session. With
// neither installed the text is "not installed: gnome-keyring-daemon, dbus-run-session".
QString SecretServiceSession::missingTools() {
    QStringList missing;
    for (const QString& tool : {QStringLiteral("gnome-keyring-daemon"), QStringLiteral("dbus-run-session")}) {
        if (QStandardPaths::findExecutable(tool).isEmpty()) missing << tool;
    }
    if (missing.isEmpty()) return {};
    return QStringLiteral("not installed: %1").arg(missing.join(QStringLiteral(", ")));
}

const SecretServiceSession* SecretServiceSession::start(QString* error) {
    QTemporaryDir root(QDir::tempPath() + QStringLiteral("/pelmora-secret-service-XXXXXX"));
    if (!root.isValid()) {
        *error = QStringLiteral("no temporary directory");
        return nullptr;
    }
    root.setAutoRemove(false);  // the session removes it when it ends
    const QByteArray home = QFile::encodeName(root.filePath(QStringLiteral("home")));
    const QByteArray runtime = QFile::encodeName(root.filePath(QStringLiteral("run")));
    QDir().mkpath(QFile::decodeName(home));
    // A runtime directory is expected to be private to its user. mkpath follows the umask, so the
    // mode is set to 0700 afterwards.
    QDir().mkpath(QFile::decodeName(runtime));
    ::chmod(runtime.constData(), 0700);

    // Both pipes close on exec, but for the ends handed to the session as its standard input
    // and output: the write end of its input stays with this process alone.
    int input[2];
    int output[2];
    if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0) {
        *error = QStringLiteral("no pipe");
        return nullptr;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copies made by dup2 do not carry the close-on-exec flag, so descriptors 0 and 1 survive
    // into the session while the pipe's original descriptors close there. Standard error is left
    // alone, so the daemon's messages appear on this process's own.
    posix_spawn_file_actions_adddup2(&actions, input[0], 0);
    posix_spawn_file_actions_adddup2(&actions, output[1], 1);

    const QByteArray path = "PATH=" + qgetenv("PATH");
    const QByteArray homeVariable = "HOME=" + home;
    const QByteArray runtimeVariable = "XDG_RUNTIME_DIR=" + runtime;
    // The session gets these three variables and nothing else, so no display and no other bus
    // address reaches it from here. The entries point into the byte arrays above, which must
    // outlive the spawn.
    char* environment[] = {const_cast<char*>(path.constData()), const_cast<char*>(homeVariable.constData()),
                           const_cast<char*>(runtimeVariable.constData()), nullptr};
    const QByteArray rootPath = QFile::encodeName(root.path());
    // With sh -c, the word after the script becomes $0 and the next one $1. The second "sh" is
    // thus just a name, and rootPath is the directory the script removes.
    const char* arguments[] = {"dbus-run-session",   "--",   "sh", "-c", sessionScript, "sh",
                               rootPath.constData(), nullptr};
    pid_t session = 0;
    const int spawned = ::posix_spawnp(&session, "dbus-run-session", &actions, nullptr,
                                       const_cast<char* const*>(arguments), environment);
    // The session holds its own copies by now. If output[1] stayed open here, readLine() would
    // never see end of file when the session dies and would sit out the deadline.
    posix_spawn_file_actions_destroy(&actions);
    ::close(input[0]);
    ::close(output[1]);
    // posix_spawnp returns the error number itself instead of setting errno, so strerror takes its
    // result.
    if (spawned != 0) {
        *error = QStringLiteral("dbus-run-session did not start: %1")
                     .arg(QString::fromLocal8Bit(strerror(spawned)));
        return nullptr;
    }
    // input[1] stays open, unread and unwritten after the password, until the process ends.
    const QByteArray passwordLine = loginPassword + '\n';
    if (::write(input[1], passwordLine.constData(), passwordLine.size()) != passwordLine.size()) {
        *error = QStringLiteral("the session took no password");
        return nullptr;
    }

    // One deadline covers both the wait for the line and the polling below, so a slow start leaves
    // the keyring less time.
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    const QString line = QString::fromUtf8(readLine(output[0], deadline));
    ::close(output[0]);
    // A line such as "4711 unix:path=/tmp/x" splits at index 4 into the pid 4711 and the address.
    // An empty line has no space, so the index is -1 and the check below rejects it.
    const qsizetype space = line.indexOf(QLatin1Char(' '));
    const pid_t daemon = line.left(space).toInt();
    const QString address = line.mid(space + 1);
    if (space <= 0 || daemon <= 0 || address.isEmpty()) {
        *error = QStringLiteral("the session did not name its bus: \"%1\"").arg(line);
        return nullptr;
    }
    qputenv("DBUS_SESSION_BUS_ADDRESS", address.toUtf8());

    // Static, so the pointer handed out stays valid after this function returns.
    static std::optional<SecretServiceSession> started;
    // The constructor is private and the optional cannot call it, so the object is built here and
    // moved in.
    started.emplace(SecretServiceSession(daemon));
    // The order matters: defaultIsLocked() also gives false when nothing answers, so on its own it
    // would take a silent service for an unlocked one. The name and the alias are therefore
    // checked first.
    while (!QDBusConnection::sessionBus().interface()->isServiceRegistered(service) ||
           started->defaultCollection() == QLatin1String("/") || started->defaultIsLocked()) {
        if (Clock::now() > deadline) {
            *error = QStringLiteral("the keyring did not come up unlocked on %1").arg(address);
            return nullptr;
        }
        QThread::msleep(50);
    }
    return &*started;
}

// "/" means no collection. The Secret Service gives it for an alias that is not set, and a failed
// call is reported the same way.
QString SecretServiceSession::defaultCollection() const {
    const QDBusMessage reply =
        callService(servicePath, serviceInterface, QStringLiteral("ReadAlias"), {QStringLiteral("default")});
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return QStringLiteral("/");
    return reply.arguments().constFirst().value<QDBusObjectPath>().path();
}

// A reply to Lock alone does not prove that the collection is locked, as it may name a prompt
// instead. The Locked property is read afterwards to confirm it.
bool SecretServiceSession::lockDefault() const {
    const QList<QDBusObjectPath> objects{QDBusObjectPath(defaultCollection())};
    const QDBusMessage reply =
        callService(servicePath, serviceInterface, QStringLiteral("Lock"), {QVariant::fromValue(objects)});
    return reply.type() == QDBusMessage::ReplyMessage && defaultIsLocked();
}

bool SecretServiceSession::unlockDefault() const {
    // gnome-keyring's own interface takes the password in a Secret Service secret of a plain
    // session, where Unlock would ask through a prompt.
    const QDBusMessage opened =
        callService(servicePath, serviceInterface, QStringLiteral("OpenSession"),
                    {QStringLiteral("plain"), QVariant::fromValue(QDBusVariant(QString()))});
    // The reply holds the algorithm's output first and the path of the new session second; the
    // path is the part needed here.
    if (opened.type() != QDBusMessage::ReplyMessage || opened.arguments().size() != 2) return false;
    const QDBusObjectPath session = opened.arguments().at(1).value<QDBusObjectPath>();

    QDBusArgument secret;
    secret.beginStructure();
    // The fields must come in the order of the Secret Service's secret structure: session,
    // parameters, value, content type. The parameters are empty because a plain session does not
    // encrypt the value.
    secret << session << QByteArray() << loginPassword << QStringLiteral("text/plain");
    secret.endStructure();
    const QDBusMessage reply =
        callService(servicePath, QStringLiteral("org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface"),
                    QStringLiteral("UnlockWithMasterPassword"),
                    {QVariant::fromValue(QDBusObjectPath(defaultCollection())), QVariant::fromValue(secret)});
    // Closed after the unlock because the secret names this session, and closed whether or not the
    // unlock worked.
    callService(session.path(), QStringLiteral("org.freedesktop.Secret.Session"), QStringLiteral("Close"),
                {});
    return reply.type() == QDBusMessage::ReplyMessage && !defaultIsLocked();
}

bool SecretServiceSession::defaultIsLocked() const {
    const QDBusMessage reply = callService(
        defaultCollection(), QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"),
        {QStringLiteral("org.freedesktop.Secret.Collection"), QStringLiteral("Locked")});
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return false;
    // Properties.Get wraps its value in a variant, so the boolean is unwrapped from a QDBusVariant
    // first.
    return reply.arguments().constFirst().value<QDBusVariant>().variant().toBool();
}

// A stopped process keeps its bus connection and name, so calls still reach it and run into the
// caller's timeout instead of failing at once. In callService() that takes 5 s.
void SecretServiceSession::pauseDaemon() const { ::kill(daemon_, SIGSTOP); }

void SecretServiceSession::resumeDaemon() const { ::kill(daemon_, SIGCONT); }

}  // namespace PelmoraKit::testing
