#include "db/sql_tokenizer.h"

#include "db/error.h"
#include "sys/text.h"

namespace db {

namespace {

bool IsLetter(char16_t c) {
  return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z');
}
bool IsDigit(char16_t c) {
  return c >= u'0' && c <= u'9';
}
bool IsWordChar(char16_t c) {
  return IsLetter(c) || IsDigit(c) || c == u'_';
}

std::string Printable(char16_t c) {
  if (c < 0x20 || c == 0x7F) {
    static const char kHex[] = "0123456789ABCDEF";
    return std::string("character U+00") + kHex[c >> 4] + kHex[c & 0xF];
  }
  return "\"" + sys::ToUtf8(std::u16string(1, c)) + "\"";
}

class Tokenizer {
 public:
  explicit Tokenizer(std::u16string_view text) : text_(text) {}

  std::vector<SqlToken> Run() {
    std::vector<SqlToken> tokens;
    for (;;) {
      SkipSpace();
      SqlToken token;
      token.position = position_;
      if (at_ >= text_.size()) {
        tokens.push_back(std::move(token));
        return tokens;
      }
      const char16_t c = text_[at_];
      if (IsLetter(c) || c == u'_') {
        token.kind = SqlToken::Kind::kWord;
        while (at_ < text_.size() && IsWordChar(text_[at_])) token.text += Take();
        if (at_ < text_.size() && text_[at_] >= 0x80) {
          throw SqlError(position_.line, position_.column,
                         Printable(text_[at_]) +
                             " in a name: bare names hold only the letters A-Z, digits and _");
        }
      } else if (StartsNumber()) {
        token.kind = SqlToken::Kind::kNumber;
        if (c == u'-' || c == u'+') token.text += Take();
        while (at_ < text_.size() && IsDigit(text_[at_])) token.text += Take();
        if (at_ < text_.size() && text_[at_] == u'.') {
          token.text += Take();
          while (at_ < text_.size() && IsDigit(text_[at_])) token.text += Take();
        }
        if (at_ < text_.size() && IsWordChar(text_[at_])) {
          throw SqlError(position_.line, position_.column,
                         "unexpected " + Printable(text_[at_]) + " after the number " +
                             sys::ToUtf8(token.text));
        }
      } else if (c == u'"' || c == u'\'') {
        token.kind = SqlToken::Kind::kString;
        Take();
        for (;;) {
          if (at_ >= text_.size()) {
            throw SqlError(token.position.line, token.position.column,
                           std::string("text in quotes is not closed: expected a closing ") +
                               (c == u'"' ? "\"" : "'"));
          }
          if (text_[at_] == c) break;
          token.text += Take();
        }
        Take();
      } else if (c == u'(' || c == u')' || c == u',' || c == u'=' || c == u'*' || c == u';' ||
                 c == u'.') {
        token.kind = SqlToken::Kind::kSymbol;
        token.text += Take();
      } else {
        throw SqlError(position_.line, position_.column, "unexpected " + Printable(c));
      }
      tokens.push_back(std::move(token));
    }
  }

 private:
  char16_t Take() {
    const char16_t c = text_[at_++];
    if (c == u'\n') {
      ++position_.line;
      position_.column = 1;
    } else {
      ++position_.column;
    }
    return c;
  }

  // A digit, or a sign or decimal point followed by one.
  bool StartsNumber() const {
    std::size_t i = at_;
    if (text_[i] == u'-' || text_[i] == u'+') ++i;
    if (i < text_.size() && text_[i] == u'.') ++i;
    return i < text_.size() && IsDigit(text_[i]);
  }

  void SkipSpace() {
    while (at_ < text_.size() && (text_[at_] == u' ' || text_[at_] == u'\t' ||
                                  text_[at_] == u'\r' || text_[at_] == u'\n')) {
      Take();
    }
  }

  std::u16string_view text_;
  std::size_t at_ = 0;
  SqlPosition position_;
};

}  // namespace

std::vector<SqlToken> TokenizeSql(std::u16string_view statement) {
  return Tokenizer(statement).Run();
}

std::string DescribeToken(const SqlToken& token) {
  switch (token.kind) {
    case SqlToken::Kind::kEnd:
      return "the end of the statement";
    case SqlToken::Kind::kString:
      return "the text \"" + sys::ToUtf8(token.text) + "\"";
    case SqlToken::Kind::kNumber:
      return "the number " + sys::ToUtf8(token.text);
    case SqlToken::Kind::kWord:
    case SqlToken::Kind::kSymbol:
      break;
  }
  return "\"" + sys::ToUtf8(token.text) + "\"";
}

}  // namespace db
