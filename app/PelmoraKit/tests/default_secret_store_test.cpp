// Which store the application keeps its secrets in.

#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "app_info.h"
#include "default_secret_store.h"
#include "directory_store.h"
#include "keychain_store.h"

namespace PelmoraKit::testing {
namespace {

// The environment variable belongs to the whole process, so TearDown clears it even after a failed
// assertion; otherwise later tests would get a directory store.
class DefaultSecretStoreTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(root.isValid()) << root.errorString().toStdString(); }
    void TearDown() override { qunsetenv("PELMORA_SECRET_DIR"); }

    QTemporaryDir root;
};

TEST_F(DefaultSecretStoreTest, WithoutADirectoryTheKeychainUnderTheApplicationId) {
    // A variable set to the empty text counts the same as one not set.
    for (const bool setEmpty : {false, true}) {
        SCOPED_TRACE(setEmpty ? "set to the empty text" : "not set");
        if (setEmpty)
            qputenv("PELMORA_SECRET_DIR", "");
        else
            qunsetenv("PELMORA_SECRET_DIR");
        // The cast gives null when the store is of another kind, so the check after it proves the
        // choice.
        const auto keychain = std::dynamic_pointer_cast<KeychainStore>(defaultSecretStore());
        ASSERT_NE(keychain, nullptr);
        EXPECT_EQ(keychain->service(), AppInfo::applicationId());
        EXPECT_EQ(keychain->timeout(), KeychainStore::defaultTimeout);
    }
}

TEST_F(DefaultSecretStoreTest, ADirectoryIsMadePrivateAndReadOnEveryCall) {
    const QString first = root.filePath("first");
    qputenv("PELMORA_SECRET_DIR", QFile::encodeName(first));
    const auto store = std::dynamic_pointer_cast<DirectoryStore>(defaultSecretStore());
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(store->directory(), first);
    struct stat info {};
    ASSERT_EQ(::stat(QFile::encodeName(first).constData(), &info), 0);
    // The mask drops the file type and keeps the permission, set-id and sticky bits.
    EXPECT_EQ(info.st_mode & 07777, 0700u);

    // Two stores over one directory name the same items.
    store->set("session", QByteArray("s"));
    // This call builds its store anew, so the value must have come from the directory.
    EXPECT_EQ(defaultSecretStore()->get("session"), QByteArray("s"));

    const QString previous = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(root.path()));
    qputenv("PELMORA_SECRET_DIR", "second");
    const auto relative = std::dynamic_pointer_cast<DirectoryStore>(defaultSecretStore());
    // Goes back before the next assertion: a failing ASSERT leaves the function and would strand
    // later tests in the temporary directory.
    ASSERT_TRUE(QDir::setCurrent(previous));
    ASSERT_NE(relative, nullptr);
    // The relative name was resolved when the store was made, so the path still points into root
    // after the working directory has changed back.
    EXPECT_EQ(relative->directory(), root.filePath("second"));
    EXPECT_TRUE(QFileInfo(root.filePath("second")).isDir());
}

}  // namespace
}  // namespace PelmoraKit::testing
