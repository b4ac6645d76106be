#pragma once
// A Secret Service of the test program's own: gnome-keyring in a D-Bus session of its own
// (dbus-run-session), with a temporary HOME and runtime directory, its login collection
// created and unlocked with a password given on its standard input, and no display, so no
// unlock prompt can ever show.
//
// The session lasts as long as the process: it ends itself, and removes its directory, once
// the process has gone (it waits for the end of a pipe that only this process holds). So the
// bus outlives every D-Bus connection of the process; connections whose bus goes away first
// make GLib end the process and Qt's D-Bus thread leak.

#include <QString>

#include <sys/types.h>

namespace PelmoraKit::testing {

class SecretServiceSession {
public:
    // Why this machine cannot run one (gnome-keyring or dbus-run-session missing); empty when
    // it can.
    [[nodiscard]] static QString missingTools();

    // Starts the session, points this process's session bus at it and waits, at most 20 s,
    // until the default collection is there and unlocked; none with `error` set otherwise.
    // Must run before anything in the process talks to D-Bus or the keychain.
    [[nodiscard]] static const SecretServiceSession* start(QString* error);

    // The collection the default alias names (the login collection).
    [[nodiscard]] QString defaultCollection() const;
    // Locks it through the Secret Service, as a screen lock would.
    [[nodiscard]] bool lockDefault() const;
    // Unlocks it with the login password, without a prompt.
    [[nodiscard]] bool unlockDefault() const;
    // Whether the Secret Service says the default collection is locked; false when it does not
    // answer.
    [[nodiscard]] bool defaultIsLocked() const;

    // Stops and resumes the keyring daemon, so that it holds every call unanswered meanwhile.
    void pauseDaemon() const;
    void resumeDaemon() const;

private:
    explicit SecretServiceSession(pid_t daemon) : daemon_(daemon) {}

    pid_t daemon_;
};

}  // namespace PelmoraKit::testing
