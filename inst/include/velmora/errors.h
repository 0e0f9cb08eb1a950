// The failures the library states itself: Armadillo's error line first, as
// Armadillo writes it, then the exception, so that the text does not depend
// on the build. Limits of the 32-bit element counts.
#ifndef VELMORA_ERRORS_H
#define VELMORA_ERRORS_H

#include "config.h"

#include <stdexcept>
#include <string>

namespace velmora {

inline constexpr const char* size_too_large = "Mat::init(): requested size is too large";
inline constexpr const char* field_index_out_of_bounds = "field::operator(): index out of bounds";
inline constexpr const char* index_out_of_bounds = "Mat::operator(): index out of bounds";
inline constexpr const char* svd_failed = "svd(): decomposition failed";

// Largest element count of a matrix (32-bit counts).
inline bool too_many_elements(double rows, double cols) {
  return rows * cols > 4294967295.0;
}

// Print Armadillo's error line, then throw std::logic_error.
[[noreturn]] inline void fail_logic(const std::string& message) {
  arma::get_cerr_stream() << "\nerror: " << message << std::endl;
  throw std::logic_error(message);
}

[[noreturn]] inline void fail_runtime(const std::string& message) {
  arma::get_cerr_stream() << "\nerror: " << message << std::endl;
  throw std::runtime_error(message);
}

}  // namespace velmora

#endif
