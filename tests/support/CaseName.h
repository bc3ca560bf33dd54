#pragma once
// The name GoogleTest gives each row of a table of cases: its `name` member.
#include <string>

namespace tabwell::test {

/// For INSTANTIATE_TEST_SUITE_P: names each case by its row's `name`.
struct CaseName {
    template <class Info> std::string operator()(const Info& info) const {
        return std::string(info.param.name);
    }
};

} // namespace tabwell::test
