// The fixture most engine and client tests start from: a freshly reset
// library in hook mode on the fake network, with the manual clock.
#pragma once
#include <gtest/gtest.h>

#include "support/fake_network.h"
#include "support/manual_clock.h"

namespace iaxtest {

class LibraryTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;
    FakeNetwork *net = nullptr;
};

} // namespace iaxtest
