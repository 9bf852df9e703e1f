/*
 * Each test starts and ends with a library reset; teardown resets before the real clock returns.
 */
#include "support/library_fixture.h"

#include "engine/state.h"

namespace iaxtest {

void LibraryTest::SetUp() {
    iax::library_reset();
    ManualClock::install();
    net = &FakeNetwork::install();
}

void LibraryTest::TearDown() {
    iax::library_reset();
    ManualClock::uninstall();
}

} // namespace iaxtest
