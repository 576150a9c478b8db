#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace db {

// Where a token starts in the statement text: 1-based line and column (UTF-16 units).
struct SqlPosition {
  int line = 1;
  int column = 1;
};

struct SqlToken {
  enum class Kind {
    kWord,    // keyword or bare name: letters, digits, underscore, not starting with a digit
    kString,  // "..." or '...'; `text` holds what is between the quotes
    kNumber,  // optional sign, digits with an optional fraction, as written
    kSymbol,  // one of ( ) , = * ; .
    kEnd,
  };
  Kind kind = Kind::kEnd;
  std::u16string text;
  SqlPosition position;
};

// Splits a statement into tokens; throws db::SqlError at the first character that starts no
// token (an unterminated string, a stray symbol, a non-ASCII letter in a name).
std::vector<SqlToken> TokenizeSql(std::u16string_view statement);

// How a token is shown in an error message.
std::string DescribeToken(const SqlToken& token);

}  // namespace db
