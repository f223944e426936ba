// SPDX-License-Identifier: Apache-2.0
// The strerror text helper built with the POSIX strerror_r, which fills the
// buffer and returns 0 or an error number. glibc gives C++ the GNU flavour
// (it returns the text), so this executable has a build of its own in which
// the helper's call finds the POSIX flavour first.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <ostream>
#include <string>

extern "C" int __xpg_strerror_r(int error, char* buffer, size_t size);

namespace tovra::log {
// Looked up before ::strerror_r by the helper's unqualified call.
int strerror_r(int error, char* buffer, size_t size) {
  return __xpg_strerror_r(error, buffer, size);
}
}  // namespace tovra::log

#include "log/error_text.h"

namespace {

struct PosixCase {
  int error;
  const char* text;
};

// A short description, not the case's bytes, in test names and failures.
void PrintTo(const PosixCase& value, std::ostream* out) {
  *out << "errno " << value.error;
}

class PosixStrerrorTest : public ::testing::TestWithParam<PosixCase> {};

TEST_P(PosixStrerrorTest, GivesTheTextOrUnknownError) {
  const tovra::log::ErrorText text(GetParam().error);
  EXPECT_EQ(std::string(text.c_str()), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Flavours, PosixStrerrorTest,
    ::testing::Values(PosixCase{EINVAL, "Invalid argument"},
                      PosixCase{EPERM, "Operation not permitted"},
                      PosixCase{EIO, "Input/output error"},
                      // The POSIX call refuses an unknown number with EINVAL.
                      PosixCase{123456, "Unknown error"}),
    [](const auto& info) {
      return "Errno" + std::to_string(info.param.error);
    });

}  // namespace
