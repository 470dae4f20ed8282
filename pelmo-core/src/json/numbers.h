#pragma once

#include <cstdint>
#include <string>

namespace pelmo_core::json {

// The written forms of numbers. Floats get the fewest significant digits that
// read back to the same value of their width; plain decimal notation with a
// point for magnitudes in [1e-5, 1e16) (64-bit) or [1e-6, 1e13) (32-bit), else
// mantissa, "e" and exponent (1e16, 1.5e-7, -2.5e-8); zero is 0.0 or -0.0.
// Non-finite values have no number form: these append "null".
void append_f64(std::string& out, double value);
void append_f32(std::string& out, float value);
void append_u64(std::string& out, std::uint64_t value);
void append_i64(std::string& out, std::int64_t value);

std::string format_f64(double value);
std::string format_f32(float value);

}  // namespace pelmo_core::json
