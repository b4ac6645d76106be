/*
 * Keeps each secret in a file of its own, named after its key, in one directory. The constructor
 * fixes the absolute path and makes the directories that are missing; reading and writing then
 * derive the file's path from the key in the same way. A read returns its outcome as found, absent
 * or unavailable, while a failed write throws.
 */
#include "directory_store.h"

#include <QDir>
#include <QSaveFile>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

namespace PelmoraKit {
namespace {

// Slash, dot and percent sign fall outside these categories, so fileName escapes them and a key
// can form neither a subdirectory nor a dot-dot.
bool keptInFileName(char32_t codePoint) {
    switch (QChar::category(codePoint)) {
        case QChar::Letter_Uppercase:
        case QChar::Letter_Lowercase:
        case QChar::Letter_Titlecase:
        case QChar::Letter_Modifier:
        case QChar::Letter_Other:
        case QChar::Mark_NonSpacing:
        case QChar::Mark_SpacingCombining:
        case QChar::Mark_Enclosing:
        case QChar::Number_DecimalDigit:
        case QChar::Number_Letter:
        case QChar::Number_Other: return true;
        default: return false;
    }
}

QString errnoText(int error) { return QString::fromLocal8Bit(std::strerror(error)); }

// mkdir -p, except that each directory made gets mode 0700 whatever the umask.
void makePrivateDirectories(const QString& path) {
    const QStringList parts = path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    QString prefix;
    for (const QString& part : parts) {
        // The prefix grows from the root, so the path must be absolute: "/a/b" tries "/a", then
        // "/a/b".
        prefix += QLatin1Char('/') + part;
        const QByteArray native = QFile::encodeName(prefix);
        if (::mkdir(native.constData(), 0700) == 0) {
            ::chmod(native.constData(), 0700);
        } else if (errno != EEXIST) {
            // Nothing is reported here; when the directory could not be made, a later set throws
            // as it opens its file.
            return;
        }
    }
}

// The whole file, ENOENT as absent, anything else as unavailable.
SecretRead readFile(const QString& path) {
    const QByteArray native = QFile::encodeName(path);
    int fd;
    do {
        fd = ::open(native.constData(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        // A missing directory gives ENOENT too, so its items read as absent.
        if (errno == ENOENT) return SecretRead::absent();
        return SecretRead::unavailable(errnoText(errno));
    }
    QByteArray content;
    char buffer[4096];
    for (;;) {
        // One read may return less than the buffer holds, so only 0 marks the end of the file.
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got > 0) {
            content.append(buffer, got);
        } else if (got == 0) {
            break;
        } else if (errno != EINTR) {
            // close() may change errno, so the cause is copied first.
            const int error = errno;
            ::close(fd);
            return SecretRead::unavailable(errnoText(error));
        }
    }
    ::close(fd);
    return SecretRead::found(std::move(content));
}

}  // namespace

DirectoryStoreError::DirectoryStoreError(const QString& path, const QString& reason)
    : SecretStoreError(QStringLiteral("%1: %2").arg(path, reason)), path_(path) {}

DirectoryStore::DirectoryStore(const QString& directory)
    : directory_(QDir::cleanPath(QDir::current().absoluteFilePath(directory))) {
    makePrivateDirectories(directory_);
}

// "host-credentials/ab" becomes "host%2Dcredentials%2Fab". The percent sign is escaped as well, so
// a key holding "%2F" gives "%252F" and does not meet the name of a key holding a slash.
QString DirectoryStore::fileName(const QString& key) {
    static const char hex[] = "0123456789ABCDEF";
    QString name;
    for (const char32_t codePoint : key.toUcs4()) {
        if (keptInFileName(codePoint)) {
            name += QString::fromUcs4(&codePoint, 1);
            continue;
        }
        for (const char byte : QString::fromUcs4(&codePoint, 1).toUtf8()) {
            // char may be signed; without the cast a byte such as 0xC3 could be negative and index
            // outside the digits.
            const auto value = static_cast<unsigned char>(byte);
            name += QLatin1Char('%');
            name += QLatin1Char(hex[value >> 4]);
            name += QLatin1Char(hex[value & 0xF]);
        }
    }
    return name;
}

QString DirectoryStore::filePath(const QString& key) const {
    return directory_ + QLatin1Char('/') + fileName(key);
}

SecretRead DirectoryStore::read(const QString& key) {
    // An empty key would give the path of the directory itself.
    if (key.isEmpty()) return SecretRead::unavailable(QStringLiteral("the empty key names no file"));
    return readFile(filePath(key));
}

void DirectoryStore::set(const QString& key, const std::optional<QByteArray>& value) {
    const QString path = filePath(key);
    if (key.isEmpty()) throw DirectoryStoreError(directory_, QStringLiteral("the empty key names no file"));
    if (!value) {
        ::unlink(QFile::encodeName(path).constData());
        return;
    }
    // QSaveFile makes its temporary file with the default mode when the target is new; the
    // content goes in only once the file is private, and the target is replaced by commit().
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) throw DirectoryStoreError(path, file.errorString());
    if (!file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner)) {
        const QString reason = file.errorString();
        file.cancelWriting();
        throw DirectoryStoreError(path, QStringLiteral("cannot make the file private: %1").arg(reason));
    }
    // A short write counts as a failure; cancelling leaves the target untouched, so the earlier
    // value survives.
    if (file.write(*value) != value->size()) {
        const QString reason = file.errorString();
        file.cancelWriting();
        throw DirectoryStoreError(path, reason);
    }
    // The finished file is renamed over the target, so a reader finds the old content or the new,
    // not a part of either.
    if (!file.commit()) throw DirectoryStoreError(path, file.errorString());
}

}  // namespace PelmoraKit
