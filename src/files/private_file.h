#pragma once

#include <string>

#include "types/result.h"

namespace orvalen::files {

// Opens |name| under |dir| (a directory's descriptor or AT_FDCWD) to append to it,
// creating it 0600 when missing. The file is used only when it is a regular file of
// the effective user with no other link, reached without a symbolic link and without
// blocking; otherwise the reason it is unfit ("a symbolic link", "not a regular file",
// "owned by uid N", "2 hard links" or the system's message). |make_private| takes group
// and other permissions off an existing file. The descriptor is blocking and close-on-exec.
Result<int, std::string> open_private_append(int dir, const std::string& name, bool make_private);

// Opens |path| to read under the same rules as above, except that another owner is
// accepted (reading someone's file plants nothing). Missing gives the system's message.
Result<int, std::string> open_regular_read(const std::string& path);

// Everything |fd| has still to read, up to its end; |fd| is closed either way. The error
// is the system's error number.
Result<std::string, int> read_all(int fd);

// The system's message for |error|.
std::string os_error(int error);

}  // namespace orvalen::files
