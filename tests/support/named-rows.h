// A row of a test-case table prints as its name.
//
// Without a printer of its own, GoogleTest prints every parameter byte by
// byte when it registers the cases, padding included, which is never
// initialised (and valgrind says so). A test file brings the printer into
// its own namespace, where GoogleTest looks for it:
//   namespace { using named_rows::PrintTo; ... }
#pragma once

#include <concepts>
#include <ostream>

namespace named_rows {

template <typename Row>
requires requires(const Row &row) {
  { row.name } -> std::convertible_to<const char *>;
}
void PrintTo(const Row &row, std::ostream *os) {
  *os << row.name;
}

}  // namespace named_rows
