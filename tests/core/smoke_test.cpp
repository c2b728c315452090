/*
 * Checks that the analytics log starts uninitialised.
 */
#include "analytics/LmAnalyticsLog.h"

#include <gtest/gtest.h>

// Fails if anything earlier in the process left it initialised.
TEST(Smoke, Builds) {
    EXPECT_FALSE(Vantrel::Lumenfold::Analytics::LmAnalyticsLog::isInitialized());
}
