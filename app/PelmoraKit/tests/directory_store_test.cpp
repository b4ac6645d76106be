// The directory store on real temporary directories: file names, modes, and what counts as
// absent and as unreadable.

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

#include <functional>
#include <optional>
#include <vector>

#include "directory_store.h"
#include "support/file_access.h"

namespace PelmoraKit::testing {
namespace {

// A failed stat gives -1, which equals no real result because those lie within 07777.
mode_t modeOf(const QString& path) {
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0) return static_cast<mode_t>(-1);
    return info.st_mode & 07777;
}

// Hidden entries are included so that a leftover temporary file with a leading dot would show up.
// Sorting by name lets the lists be compared directly.
QStringList entriesOf(const QString& directory) {
    return QDir(directory).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                                     QDir::Name);
}

QByteArray contentOf(const QString& path) {
    QFile file(path);
    // A marker instead of empty content, so that a missing file cannot pass for an empty one.
    if (!file.open(QIODevice::ReadOnly)) return "<unreadable>";
    return file.readAll();
}

void writeFile(const QString& path, const QByteArray& content) {
    QFile file(path);
    // ASSERT_TRUE returns without a value and so needs a void function; it leaves only this
    // helper, not the calling test.
    ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
    file.write(content);
}

// Every path of these tests lies inside `root`: without a temporary directory they stop before
// touching anything (an invalid QTemporaryDir names the working directory).
class DirectoryStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(root.isValid()) << root.errorString().toStdString();
        // Only the path is set; making the directory is left to the store or to the test.
        dir = root.filePath("secrets");
    }

    QTemporaryDir root;
    QString dir;
};

TEST_F(DirectoryStoreTest, FileNamesKeepOnlyLettersMarksAndDigits) {
    // Any other character becomes a percent sign and two upper-case hex digits for each UTF-8
    // byte: € is E2 82 AC and gives %E2%82%AC. The percent sign is escaped too, as %25, which
    // keeps names distinct: the key "a/b" gives a%2Fb, while the key "a%2Fb" gives a%252Fb.
    const struct {
        QString key;
        QString name;
    } cases[] = {
        {"session", "session"},
        {"device-key", "device%2Dkey"},
        {"host-credentials/abc", "host%2Dcredentials%2Fabc"},
        {"..", "%2E%2E"},
        {".", "%2E"},
        {"a/b", "a%2Fb"},
        {"a%2Fb", "a%252Fb"},
        {"x y_z~", "x%20y%5Fz%7E"},
        {"Größe", "Größe"},                // letters of any script stay
        {"e\u0301", "e\u0301"},            // a combining mark stays
        {"\u0663\u00b2", "\u0663\u00b2"},  // digits and other numbers stay
        {"€", "%E2%82%AC"},                // a symbol: each UTF-8 byte
        {"\U0001F511", "%F0%9F%94%91"},    // outside the BMP: one code point, four bytes
        {"\U00010400", "\U00010400"},      // a letter outside the BMP stays
        {"tab\there", "tab%09here"},
    };
    for (const auto& item : cases)
        EXPECT_EQ(DirectoryStore::fileName(item.key), item.name) << item.key.toStdString();
}

TEST_F(DirectoryStoreTest, KeysWithSlashesOrDotsStayInsideTheDirectory) {
    DirectoryStore store(dir);
    for (const QString key : {"a/b", "..", "../escape", "/abs", "host-credentials/abc"})
        store.set(key, QByteArray("v"));
    EXPECT_EQ(entriesOf(dir),
              QStringList({"%2E%2E", "%2E%2E%2Fescape", "%2Fabs", "a%2Fb", "host%2Dcredentials%2Fabc"}));
    // Taken literally, "../escape" would have landed here, beside the secrets directory.
    EXPECT_EQ(entriesOf(root.path()), QStringList({"secrets"}));
    for (const QString& entry : entriesOf(dir)) EXPECT_TRUE(QFileInfo(dir + "/" + entry).isFile());
}

TEST_F(DirectoryStoreTest, MakesEachMissingDirectoryPrivate) {
    const QString nested = root.filePath("one/two/three");
    DirectoryStore store(nested);
    // All three levels are checked, since a store could make the last one private and leave its
    // parents open.
    for (const QString& path : {root.filePath("one"), root.filePath("one/two"), nested})
        EXPECT_EQ(modeOf(path), 0700u) << path.toStdString();
    EXPECT_EQ(store.directory(), nested);
}

TEST_F(DirectoryStoreTest, LeavesAnExistingDirectoryAsItIs) {
    ASSERT_TRUE(QDir().mkpath(dir));
    // The mode is set explicitly because what mkpath gives depends on the umask.
    ASSERT_EQ(::chmod(QFile::encodeName(dir).constData(), 0755), 0);
    DirectoryStore store(dir);
    EXPECT_EQ(modeOf(dir), 0755u);
}

TEST_F(DirectoryStoreTest, TakesARelativePathFromTheWorkingDirectory) {
    const QString previous = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(root.path()));
    DirectoryStore store("relative/secrets");
    // The working directory is changed back before the first write, so the write below reaches
    // root only if the path was made absolute on construction.
    ASSERT_TRUE(QDir::setCurrent(previous));
    EXPECT_EQ(store.directory(), root.filePath("relative/secrets"));
    store.set("session", QByteArray("s"));
    EXPECT_EQ(contentOf(root.filePath("relative/secrets/session")), QByteArray("s"));
}

TEST_F(DirectoryStoreTest, EveryWriteLeavesAPrivateFile) {
    DirectoryStore store(dir);
    const QString path = dir + "/device%2Dkey";
    store.set("device-key", QByteArray(32, 'k'));
    EXPECT_EQ(modeOf(path), 0600u);
    EXPECT_EQ(modeOf(dir), 0700u);
    // A file someone widened is private again after the next write.
    ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), 0644), 0);
    // A different value of the same length, so that the content check below can tell the second
    // write from the first.
    store.set("device-key", QByteArray(32, 'l'));
    EXPECT_EQ(modeOf(path), 0600u);
    EXPECT_EQ(contentOf(path), QByteArray(32, 'l'));
    // Nothing is left beside the file (no temporary files).
    EXPECT_EQ(entriesOf(dir), QStringList({"device%2Dkey"}));
}

TEST_F(DirectoryStoreTest, AFailedWriteThrowsAndKeepsTheEarlierValue) {
    DirectoryStore store(dir);
    store.set("session", QByteArray("old"));
    // Takes away the right to create or replace entries in the directory. The file itself stays
    // writable by its owner, so the expected failure shows that a write needs a new entry and does
    // not overwrite the old file in place.
    ASSERT_EQ(::chmod(QFile::encodeName(dir).constData(), 0500), 0);
    {
        // Permission bits do not bind the superuser, so the test goes on only if the guard reports
        // that they are enforced. The guard ends with the block, before the mode is restored.
        PermissionChecksApply checks;
        ASSERT_TRUE(checks.active());
        EXPECT_THROW(store.set("session", QByteArray("new")), DirectoryStoreError);
    }
    // Restored so that the temporary directory can be removed afterwards.
    ASSERT_EQ(::chmod(QFile::encodeName(dir).constData(), 0700), 0);
    EXPECT_EQ(store.get("session"), QByteArray("old"));
}

TEST_F(DirectoryStoreTest, AStoreWhoseDirectoryCannotBeMadeFailsOnWrite) {
    writeFile(root.filePath("plain-file"), "x");
    // A directory cannot be made below a regular file. The constructor does not throw for it; the
    // failure appears at the first write.
    DirectoryStore store(root.filePath("plain-file/secrets"));
    EXPECT_THROW(store.set("session", QByteArray("s")), DirectoryStoreError);
    EXPECT_NO_THROW(store.set("session", std::nullopt));  // a failed removal is ignored
}

TEST_F(DirectoryStoreTest, TheEmptyKeyIsRefused) {
    DirectoryStore store(dir);
    // An empty name would leave just the path of the directory itself, so the key is refused
    // before it can name anything.
    EXPECT_TRUE(store.read("").isUnavailable());
    EXPECT_THROW(store.set("", QByteArray("v")), DirectoryStoreError);
    // Unlike a removal that fails in the file system, which is ignored, removing the empty key
    // throws.
    EXPECT_THROW(store.set("", std::nullopt), DirectoryStoreError);
    EXPECT_EQ(modeOf(dir), 0700u);
    EXPECT_TRUE(entriesOf(dir).isEmpty());
}

TEST_F(DirectoryStoreTest, OnlyAMissingFileIsAbsent) {
    DirectoryStore store(dir);
    EXPECT_TRUE(store.read("session").isAbsent());
    // A directory that has gone away: its files are missing too.
    ASSERT_TRUE(QDir(dir).removeRecursively());
    EXPECT_TRUE(store.read("session").isAbsent());
}

// Every way a read can fail other than a missing file reads as unavailable, with the
// system's reason, and never as absent.
TEST_F(DirectoryStoreTest, UnreadableItemsAreUnavailable) {
    // The flags choose what surrounds the read: needsPermissionChecks for cases that rely on mode
    // bits, exhaustDescriptors for the one that lowers the descriptor limit.
    struct Case {
        const char* name;
        std::function<QString()> arrange;  // gives the store's directory
        const char* expectedReason;        // strerror text of the errno the read meets
        bool needsPermissionChecks = false;
        bool exhaustDescriptors = false;
    };
    // Writes the item through a temporary store while the directory is still accessible; the cases
    // take rights away only afterwards.
    const auto withSession = [this](const QString& directory) {
        DirectoryStore(directory).set("session", QByteArray("s"));
        return directory;
    };
    const std::vector<Case> cases = {
        {"file without read permission",
         [&] {
             withSession(dir);
             ::chmod(QFile::encodeName(dir + "/session").constData(), 0000);
             return dir;
         },
         "Permission denied", true},
        {"directory without search permission",
         [&] {
             withSession(dir);
             ::chmod(QFile::encodeName(dir).constData(), 0000);
             return dir;
         },
         "Permission denied", true},
        {"a directory where the file should be",
         [&] {
             // Makes both the store's directory and a subdirectory named like the item. Linux lets
             // a directory be opened for reading and fails at the read itself, so the error has to
             // be caught there as well.
             QDir().mkpath(dir + "/session");
             return dir;
         },
         "Is a directory"},
        {"a regular file where the directory should be",
         [&] {
             writeFile(root.filePath("plain-file"), "x");
             return root.filePath("plain-file");
         },
         "Not a directory"},
        {"no free file descriptor", [&] { return withSession(dir); }, "Too many open files", false, true},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        // Runs before the guard below, because arranging a case needs the rights that the case
        // then takes away.
        const QString directory = item.arrange();
        DirectoryStore store(directory);
        // Starts as absent, so that a read that never took place fails the check at the end.
        SecretRead read = SecretRead::absent();
        {
            // Optional, so that the guard exists only in the cases that need it; it is gone by the
            // time of the clean-up.
            std::optional<PermissionChecksApply> checks;
            if (item.needsPermissionChecks) {
                checks.emplace();
                ASSERT_TRUE(checks->active());
            }
            if (item.exhaustDescriptors) {
                // Every descriptor below `lowest` is taken: a limit just above it leaves none.
                rlimit saved{};
                ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
                // dup gives the lowest free descriptor. If that is 7, then 0 to 7 are all in use,
                // and a limit of 8 allows no number above 7, so the next open fails.
                const int lowest = ::dup(0);
                ASSERT_GE(lowest, 0);
                // Only the soft limit is lowered; the hard one is copied unchanged, so the process
                // can raise the soft limit again without privileges.
                rlimit low = saved;
                low.rlim_cur = static_cast<rlim_t>(lowest + 1);
                ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
                read = store.read("session");
                // Restored right after the read, before the result is checked, since anything that
                // opens a file would fail until then.
                ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
                ::close(lowest);
            } else {
                read = store.read("session");
            }
        }
        EXPECT_TRUE(read.isUnavailable()) << "state " << static_cast<int>(read.state());
        // The reason tells the cases apart: a read that failed for some other cause would be
        // unavailable too.
        EXPECT_EQ(read.reason().toStdString(), item.expectedReason);
        ::chmod(QFile::encodeName(dir).constData(), 0700);
        // The cases share dir and plain-file, so both are cleared for the next one. The mode is
        // restored first, because a directory without permissions cannot be emptied. Whichever of
        // the two a case did not make is simply missing, and the results are ignored.
        QDir(dir).removeRecursively();
        QFile::remove(root.filePath("plain-file"));
    }
}

}  // namespace
}  // namespace PelmoraKit::testing
