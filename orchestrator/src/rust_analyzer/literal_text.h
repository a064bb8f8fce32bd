// The texts the analyzer gives literal tokens (the names of LITERAL nodes),
// computed from a token's source text as the grammar delimits it.
//
// All functions are pure and total: a token they cannot make sense of (the
// grammar accepts some that Rust rejects) comes back as its source text.
#pragma once

#include <string>
#include <string_view>

namespace tessary::rust_analyzer {

// A string token: "..." and r#"..."# give their value after escape
// processing, without quotes; b"..." and br"..." give b"<bytes>" and c"..."
// and cr"..." give c"<bytes>", the bytes decoded as UTF-8 with invalid
// sequences replaced by U+FFFD.
std::string string_literal_text(std::string_view token);

// A character token 'x' gives 'x' with the escape processed; a byte token
// b'x' gives b'<char>' where <char> is the character whose code is the byte.
std::string char_literal_text(std::string_view token);

// An integer token gives its value in base-10 digits, without underscores,
// radix prefix or suffix: 0x1F_u8 gives 31. Any size, not only 64 bits.
std::string integer_literal_text(std::string_view token);

// A float token gives its digits as written without underscores or suffix,
// the exponent letter as a lowercase e and without a plus sign in the
// exponent: 2.5E+3_f32 gives 2.5e3.
std::string float_literal_text(std::string_view token);

}  // namespace tessary::rust_analyzer
