// The test host reports what it objects to as test failures.
#include <gtest/gtest.h>

#include "fake_pd.h"

namespace {
const bool installed = (
    fake::onProblem = [](const std::string &what) {
        ADD_FAILURE() << "test host: " << what;
    },
    true);
}
