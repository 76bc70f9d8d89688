#pragma once
// Table cases that carry their own name: it names the test instance and is what googletest
// prints for the parameter.

#include <concepts>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

namespace kestrix::e2e {

struct NamedCase {
  std::string name;
};

template <class Case>
  requires std::derived_from<Case, NamedCase>
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

template <class Case>
std::string caseName(const ::testing::TestParamInfo<Case>& info) {
  return info.param.name;
}

}  // namespace kestrix::e2e
