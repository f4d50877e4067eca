// What an errno value means to the callers: a machine that ran short (a full disk among
// them) must read as Transient, so that the file waits where it is instead of being failed.
#include "platform/posix-internal.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace kvx::platform::posix {
namespace {

TEST(Errno, KindAndText) {
    const struct {
        int err;
        ErrorKind kind;
    } cases[] = {
        {ENOENT, ErrorKind::NotFound}, {EEXIST, ErrorKind::Exists},   {EMFILE, ErrorKind::Transient},
        {ENFILE, ErrorKind::Transient}, {ENOMEM, ErrorKind::Transient}, {ENOBUFS, ErrorKind::Transient},
        {ENOSPC, ErrorKind::Transient}, {EDQUOT, ErrorKind::Transient}, {EACCES, ErrorKind::Other},
        {EROFS, ErrorKind::Other},      {EIO, ErrorKind::Other},
    };
    for (const auto& c : cases) EXPECT_EQ(errnoKind(c.err), c.kind) << c.err;
    EXPECT_EQ(errnoText(ENOENT), "no such file or directory");
    EXPECT_EQ(errnoText(ENOSPC), "no space left on device");
}

}  // namespace
}  // namespace kvx::platform::posix
