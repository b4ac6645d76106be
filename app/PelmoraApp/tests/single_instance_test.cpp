// One instance per user, in one process with two claimants: the first holds the lock and
// listens, a later one asks it to show itself; a lock and a socket left by a process that is
// gone do not keep a new start out; a holder that never answers is reported once the patience
// is spent.

#include <QDir>
#include <QFile>
#include <QLockFile>
#include <QSignalSpy>
#include <QSysInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include "single_instance.h"
#include "support/kit_helpers.h"

namespace PelmoraApp {
namespace {

using namespace std::chrono_literals;
using Outcome = SingleInstance::Outcome;
using test::processUntil;

TEST(SingleInstance, TheFirstListensAndALaterStartAsksItToShowItself) {
    QTemporaryDir folder;
    SingleInstance first("app", folder.path());
    ASSERT_EQ(first.claim(), Outcome::first);
    EXPECT_TRUE(QFile::exists(first.lockPath()));
    EXPECT_TRUE(QFile::exists(first.socketPath()));
    QSignalSpy raised(&first, &SingleInstance::raiseRequested);

    SingleInstance second("app", folder.path());
    EXPECT_EQ(second.claim(), Outcome::handedOver);
    EXPECT_TRUE(processUntil([&] { return raised.count() == 1; }));
    // Only the socket's owner may connect: the user's own.
    EXPECT_EQ(QFile::permissions(first.socketPath()) &
                  (QFile::ReadGroup | QFile::WriteGroup | QFile::ReadOther | QFile::WriteOther),
              QFile::Permissions());
}

TEST(SingleInstance, WhatAProcessThatIsGoneLeftBehindKeepsNobodyOut) {
    QTemporaryDir folder;
    // A process that held the lock and the socket and ended without letting go.
    const pid_t child = fork();
    if (child == 0) _exit(0);
    ASSERT_GT(child, 0);
    ASSERT_EQ(waitpid(child, nullptr, 0), child);
    QFile lock(QDir(folder.path()).filePath("app.lock"));
    ASSERT_TRUE(lock.open(QIODevice::WriteOnly));
    lock.write(QByteArray::number(child) + "\npelmora\n" + QSysInfo::machineHostName().toUtf8() + "\n");
    lock.close();
    QFile socket(QDir(folder.path()).filePath("app.socket"));
    ASSERT_TRUE(socket.open(QIODevice::WriteOnly));
    socket.close();

    SingleInstance next("app", folder.path());
    EXPECT_EQ(next.claim(), Outcome::first);
    SingleInstance later("app", folder.path());
    EXPECT_EQ(later.claim(), Outcome::handedOver) << "the new one listens on the old name";
}

TEST(SingleInstance, AHolderThatNeverAnswersIsReported) {
    QTemporaryDir folder;
    QLockFile held(QDir(folder.path()).filePath("app.lock"));
    held.setStaleLockTime(0);
    ASSERT_TRUE(held.tryLock(0));
    SingleInstance next("app", folder.path());
    EXPECT_EQ(next.claim(300ms), Outcome::unreachable);
}

}  // namespace
}  // namespace PelmoraApp
