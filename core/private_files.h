// Folders and files the station writes about the operator (logs, preferences, recordings): folders 0700 and
// files 0600, never opened through a symbolic link another account may have planted.
#pragma once

#include <QString>

namespace telvor {

// Makes `path` with its missing parents; the folder itself, when this call made it or it is this user's
// already, is set to 0700. False when it is not a folder afterwards.
bool makePrivateFolder(const QString& path);

// Whether `path` is a real folder (no symbolic link) of this user that no other account can write into.
bool folderOnlyOwnerWrites(const QString& path);

// open(2) of `path` for writing with O_NOFOLLOW and O_CLOEXEC added to `flags`, mode 0600 for a file it creates;
// an existing file it opens is set to 0600 too. -1 with errno on failure.
int openPrivateFile(const QString& path, int flags);

// Sets an existing file to 0600; false when it cannot.
bool makeFilePrivate(const QString& path);

}  // namespace telvor
