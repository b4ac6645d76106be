#pragma once
// Secrets as files of one directory, one file per key, chosen with "PELMORA_SECRET_DIR" in
// place of the keychain.
//
// A key's file name is the key with every character other than a letter, a mark or a digit
// (by Unicode category) written as "%XX" for each of its UTF-8 bytes, so no key can name a
// path outside the directory: "device-key" is device%2Dkey, "a/b" is a%2Fb, ".." is %2E%2E.
// The directories the store makes are private to the user (0700); files are replaced
// atomically and are never readable by others, not even while being written (0600).
//
// Only a missing file reads as absent; any other failure to read (permissions, I/O, no free
// descriptor, a path that is not a directory) reads as unavailable. No lock: each call is one
// independent file-system operation.

#include "secret_store.h"

namespace PelmoraKit {

// The file system refused a write.
class DirectoryStoreError : public SecretStoreError {
public:
    DirectoryStoreError(const QString& path, const QString& reason);

    [[nodiscard]] const QString& path() const { return path_; }

private:
    QString path_;
};

class DirectoryStore final : public SecretStore {
public:
    // Creates the directory and any missing parents, one at a time with mode 0700; a failure
    // is ignored (later writes report it) and an existing directory is left as it is. A
    // relative path is taken relative to the current working directory, now.
    explicit DirectoryStore(const QString& directory);

    [[nodiscard]] const QString& directory() const { return directory_; }
    // The name of the file that holds `key`.
    [[nodiscard]] static QString fileName(const QString& key);
    [[nodiscard]] QString filePath(const QString& key) const;

    // The empty key names no file: it reads as unavailable and every write of it throws.
    [[nodiscard]] SecretRead read(const QString& key) override;
    // Throws DirectoryStoreError when the file cannot be written or made private; the earlier
    // content then stays. Failures of a removal are ignored.
    void set(const QString& key, const std::optional<QByteArray>& value) override;

private:
    QString directory_;  // absolute
};

}  // namespace PelmoraKit
