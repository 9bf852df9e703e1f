// Collects what the wire code hands to its output and error hooks.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <iaxkit/wire.h>

#include "wire/state.h"

namespace wiretest {

inline std::vector<std::string> out_lines;
inline std::vector<std::string> err_lines;

inline void collect_out(const char *text) {
    out_lines.emplace_back(text);
}
inline void collect_err(const char *text) {
    err_lines.emplace_back(text);
}

inline std::string joined(const std::vector<std::string> &lines) {
    std::string all;
    for (const auto &l : lines)
        all += l;
    return all;
}

// Each test starts from the library's initial wire state with both hooks
// collecting, and leaves nothing behind.
class WireTest : public ::testing::Test {
  protected:
    void SetUp() override {
        iax::wire_reset_state();
        out_lines.clear();
        err_lines.clear();
        iax_set_output(collect_out);
        iax_set_error(collect_err);
    }
    void TearDown() override { iax::wire_reset_state(); }
};

} // namespace wiretest
