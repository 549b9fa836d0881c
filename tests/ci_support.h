// SPDX-License-Identifier: GPL-3.0-or-later
// What a test does when something it needs from the machine is missing: skip on a developer's
// machine, fail in CI (CI=true), where the test command provides everything and a skip would
// only hide that nothing was tested.
#pragma once

#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

namespace batuka_test {
inline bool InCI()
{
    const char *ci = std::getenv("CI");
    return ci && std::strcmp(ci, "true") == 0;
}
}  // namespace batuka_test

// Use as a statement in a test or fixture: SKIP_OR_FAIL_IN_CI("no JACK server");
#define SKIP_OR_FAIL_IN_CI(why)                                                                    \
    if (::batuka_test::InCI()) GTEST_FAIL() << (why) << " (in CI a missing server is a failure)";  \
    else GTEST_SKIP() << (why)
