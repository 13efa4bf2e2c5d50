// SPDX-License-Identifier: Apache-2.0
// The ZIP layer of the calibration package retrieval: extraction of an archive's members into
// one folder, confined to that folder and bounded in size.
#pragma once

#include <cstdint>

namespace vexa {

// Largest member and largest sum of all members' bytes one extraction writes.
inline constexpr uint64_t kMaxZipMemberBytes = uint64_t{64} << 20;
inline constexpr uint64_t kMaxZipTotalBytes = uint64_t{64} << 20;
// Most entries an archive may hold: a calibration package holds one member, and every entry
// of an archive the camera sends becomes a file or folder in the path prefix.
inline constexpr uint64_t kMaxZipEntries = 4096;

// Called after each extracted member (file or folder) with its path as written (folder +
// member name) and the caller's arg. A negative result ends the extraction as failed.
using zip_entry_fn = int (*)(const char *path, void *arg);

// Extracts every member of the archive at archive_path into folder, creating the members'
// sub-folders. A folder that ends with neither '/' nor '\' gets a separator appended; on
// POSIX backslashes in folder and member names act as '/'. An empty folder means the
// working directory.
// Only regular files and folders are written, and only inside folder: members whose names
// are absolute or hold a ".." component, symbolic links and other special entries, members
// declaring more than kMaxZipMemberBytes, members that would take the extraction past
// kMaxZipTotalBytes, and members whose data runs past its declared size are refused with an
// ERR line naming them, and nothing of them is left on disk. A refused member does not stop
// the extraction: the others are still written and reported.
// Returns 0 when every member was written; -1 when the archive cannot be opened or read, or
// holds more than kMaxZipEntries entries (no member written); -2 when at least one member was
// refused or failed to extract, or on_entry asked to stop. Runs in the calling thread; touches no
// library state besides the log.
int zip_extract(const char *archive_path, const char *folder, zip_entry_fn on_entry,
                void *arg) noexcept;

}  // namespace vexa
