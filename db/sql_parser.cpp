#include "db/sql_parser.h"

#include <charconv>
#include <cstddef>
#include <set>

#include "db/error.h"
#include "db/table_name.h"
#include "sys/text.h"

namespace db {

namespace {

using Kind = SqlToken::Kind;

std::u16string Upper(std::u16string_view text) {
  std::u16string out(text);
  for (char16_t& c : out) {
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
  }
  return out;
}

class Parser {
 public:
  explicit Parser(std::u16string_view text) : tokens_(TokenizeSql(text)) {}

  SqlStatement Run() {
    const SqlToken& first = Peek();
    if (first.kind != Kind::kWord)
      Fail(first, "a statement (SELECT, INSERT, DELETE, ALTER, CREATE)");
    const std::u16string word = Upper(first.text);
    SqlStatement statement;
    if (word == u"SELECT") {
      statement = Select();
    } else if (word == u"ALTER") {
      statement = Alter();
    } else if (word == u"INSERT") {
      statement = Insert();
    } else if (word == u"DELETE") {
      statement = Delete();
    } else if (word == u"CREATE") {
      statement = Create();
    } else {
      throw SqlError(first.position.line, first.position.column,
                     sys::ToUtf8(word) +
                         " statements are not supported (supported: SELECT *, INSERT INTO, "
                         "DELETE FROM, ALTER TABLE ... ADD, CREATE TABLE)");
    }
    if (Peek().kind == Kind::kSymbol && Peek().text == u";") Next();
    if (Peek().kind != Kind::kEnd) Fail(Peek(), "the end of the statement");
    return statement;
  }

 private:
  const SqlToken& Peek() const { return tokens_[at_]; }
  const SqlToken& Next() {
    const SqlToken& token = tokens_[at_];
    if (token.kind != Kind::kEnd) ++at_;
    return token;
  }

  [[noreturn]] static void Fail(const SqlToken& found, const std::string& expected) {
    throw SqlError(found.position.line, found.position.column,
                   "expected " + expected + ", found " + DescribeToken(found));
  }
  [[noreturn]] static void Unsupported(const SqlToken& at, const std::string& what) {
    throw SqlError(at.position.line, at.position.column, what + " is not supported");
  }

  bool IsKeyword(const SqlToken& token, std::u16string_view keyword) const {
    return token.kind == Kind::kWord && Upper(token.text) == keyword;
  }
  void Keyword(std::u16string_view keyword) {
    if (!IsKeyword(Peek(), keyword)) Fail(Peek(), sys::ToUtf8(keyword));
    Next();
  }
  bool IsSymbol(std::u16string_view symbol) const {
    return Peek().kind == Kind::kSymbol && Peek().text == symbol;
  }
  void Symbol(std::u16string_view symbol) {
    if (!IsSymbol(symbol)) Fail(Peek(), "\"" + sys::ToUtf8(symbol) + "\"");
    Next();
  }

  SqlName TableName() {
    const SqlToken& token = Peek();
    if (token.kind != Kind::kString) Fail(token, "a table name in double quotes");
    if (auto problem = TableNameProblem(token.text)) {
      throw SqlError(token.position.line, token.position.column, *problem);
    }
    Next();
    table_ = token.text;
    return {token.text, token.position};
  }

  // After the table name: an optional correlation name (FROM "Customer" C).
  void Correlation() {
    const SqlToken& token = Peek();
    static constexpr std::u16string_view kReserved[] = {
        u"WHERE", u"ORDER", u"GROUP", u"HAVING", u"UNION", u"JOIN", u"INNER",
        u"LEFT",  u"RIGHT", u"FULL",  u"ON",     u"AND",   u"OR"};
    if (token.kind != Kind::kWord) return;
    for (auto word : kReserved)
      if (IsKeyword(token, word)) return;
    {
      correlation_ = token.text;
      Next();
    }
  }

  // A bare name, or one qualified by the table or its correlation name: T.f, T."Store #",
  // "Customer"."Store #". A name with spaces or symbols is in quotes and, where a value could
  // stand (WHERE), needs the qualifier; in lists of fields a quoted name may stand alone.
  SqlName FieldName(bool quoted_alone = true) {
    const SqlToken& token = Peek();
    const bool qualified = (token.kind == Kind::kWord || token.kind == Kind::kString) &&
                           at_ + 1 < tokens_.size() && tokens_[at_ + 1].kind == Kind::kSymbol &&
                           tokens_[at_ + 1].text == u".";
    if (qualified) {
      CheckQualifier(token);
      Next();
      Next();
      const SqlToken& name = Peek();
      if (name.kind != Kind::kWord && name.kind != Kind::kString)
        Fail(name, "a field name after \".\"");
      Next();
      return {name.text, name.position};
    }
    if (token.kind == Kind::kWord || (quoted_alone && token.kind == Kind::kString)) {
      Next();
      return {token.text, token.position};
    }
    Fail(token, quoted_alone ? "a field name" : "a field name (quoted names as T.\"name\")");
  }

  void CheckQualifier(const SqlToken& token) {
    const std::u16string q = Upper(token.text);
    auto stem = [](std::u16string t) {
      if (t.size() > 3 && t.compare(t.size() - 3, 3, u".DB") == 0) t.resize(t.size() - 3);
      const auto slash = t.find_last_of(u"/\\:");
      return slash == std::u16string::npos ? t : t.substr(slash + 1);
    };
    if (!correlation_.empty() && q == Upper(correlation_)) return;
    if (!table_.empty() && (q == Upper(table_) || stem(q) == stem(Upper(table_)))) return;
    throw SqlError(token.position.line, token.position.column,
                   "\"" + sys::ToUtf8(token.text) +
                       "\" is neither the statement's table nor its correlation name");
  }

  SqlConstant Constant() {
    const SqlToken& token = Peek();
    if (token.kind != Kind::kString && token.kind != Kind::kNumber) {
      Fail(token, "a value (text in double quotes or a number)");
    }
    Next();
    return {token.text, token.position};
  }

  SqlCondition Condition() {
    SqlCondition condition;
    condition.field = FieldName(false);
    if (!IsSymbol(u"=")) Fail(Peek(), "\"=\" (only equality conditions are supported)");
    Next();
    condition.value = Constant();
    return condition;
  }

  SelectStatement Select() {
    Keyword(u"SELECT");
    if (!IsSymbol(u"*")) {
      if (Peek().kind == Kind::kWord)
        Unsupported(Peek(), "a field list after SELECT (only SELECT *)");
      Fail(Peek(), "\"*\"");
    }
    Next();
    Keyword(u"FROM");
    SelectStatement select;
    select.table = TableName();
    Correlation();
    if (IsKeyword(Peek(), u"WHERE")) {
      Next();
      select.where = Condition();
    }
    return select;
  }

  AlterTableAddStatement Alter() {
    Keyword(u"ALTER");
    Keyword(u"TABLE");
    AlterTableAddStatement alter;
    alter.table = TableName();
    if (IsKeyword(Peek(), u"DROP") || IsKeyword(Peek(), u"RENAME")) {
      Unsupported(Peek(), "ALTER TABLE ... " + sys::ToUtf8(Upper(Peek().text)));
    }
    Keyword(u"ADD");
    alter.field = FieldDefinition();
    return alter;
  }

  InsertStatement Insert() {
    Keyword(u"INSERT");
    Keyword(u"INTO");
    InsertStatement insert;
    insert.table = TableName();
    if (!IsSymbol(u"(")) Fail(Peek(), "\"(\" and the list of fields");
    Next();
    std::set<std::u16string> seen;
    for (;;) {
      SqlName field = FieldName();
      if (!seen.insert(Upper(field.text)).second) {
        throw SqlError(field.position.line, field.position.column,
                       "field " + sys::ToUtf8(field.text) + " is named twice");
      }
      insert.fields.push_back(std::move(field));
      if (IsSymbol(u")")) break;
      if (!IsSymbol(u",")) Fail(Peek(), "\",\" or \")\"");
      Next();
    }
    Next();
    const SqlToken values_at = Peek();
    Keyword(u"VALUES");
    Symbol(u"(");
    for (;;) {
      insert.values.push_back(Constant());
      if (IsSymbol(u")")) break;
      if (!IsSymbol(u",")) Fail(Peek(), "\",\" or \")\"");
      Next();
    }
    Next();
    if (insert.values.size() != insert.fields.size()) {
      throw SqlError(values_at.position.line, values_at.position.column,
                     std::to_string(insert.values.size()) + " values for " +
                         std::to_string(insert.fields.size()) +
                         " fields: expected one value per field");
    }
    return insert;
  }

  DeleteStatement Delete() {
    Keyword(u"DELETE");
    Keyword(u"FROM");
    DeleteStatement del;
    del.table = TableName();
    Correlation();
    if (!IsKeyword(Peek(), u"WHERE")) {
      Fail(Peek(), "WHERE (a DELETE names the records it deletes)");
    }
    Next();
    del.where = Condition();
    return del;
  }

  CreateTableStatement Create() {
    Keyword(u"CREATE");
    if (!IsKeyword(Peek(), u"TABLE")) {
      if (Peek().kind == Kind::kWord)
        Unsupported(Peek(), "CREATE " + sys::ToUtf8(Upper(Peek().text)));
      Fail(Peek(), "TABLE");
    }
    Next();
    CreateTableStatement create;
    create.table = TableName();
    Symbol(u"(");
    std::set<std::u16string> seen;
    bool has_key = false;
    for (;;) {
      if (IsKeyword(Peek(), u"PRIMARY")) {
        const SqlToken primary = Next();
        if (has_key) {
          throw SqlError(primary.position.line, primary.position.column,
                         "the primary key is given twice");
        }
        has_key = true;
        Keyword(u"KEY");
        Symbol(u"(");
        for (;;) {
          create.primary_key.push_back(FieldName());
          if (IsSymbol(u")")) break;
          if (!IsSymbol(u",")) Fail(Peek(), "\",\" or \")\"");
          Next();
        }
        Next();
      } else {
        SqlFieldDefinition field = FieldDefinition();
        if (!seen.insert(Upper(field.name.text)).second) {
          throw SqlError(field.name.position.line, field.name.position.column,
                         "field " + sys::ToUtf8(field.name.text) + " is defined twice");
        }
        create.fields.push_back(std::move(field));
      }
      if (IsSymbol(u")")) break;
      if (!IsSymbol(u",")) Fail(Peek(), "\",\" or \")\"");
      Next();
    }
    Next();
    if (create.fields.empty()) Fail(Peek(), "at least one field definition");
    return create;
  }

  SqlFieldDefinition FieldDefinition() {
    SqlFieldDefinition definition;
    definition.name = FieldName();
    definition.type = FieldType();
    return definition;
  }

  // A number argument of a type, within [min, max].
  int TypeArgument(const std::string& type, const std::string& what, int min, int max) {
    const SqlToken& token = Peek();
    if (token.kind != Kind::kNumber) Fail(token, what + " of " + type);
    const std::string digits = sys::ToUtf8(token.text);
    int value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc() || end != digits.data() + digits.size() || value < min || value > max) {
      throw SqlError(token.position.line, token.position.column,
                     what + " of " + type + " must be a whole number from " + std::to_string(min) +
                         " to " + std::to_string(max) + ", found " + digits);
    }
    Next();
    return value;
  }

  pdx::Field FieldType() {
    const SqlToken& token = Peek();
    if (token.kind != Kind::kWord) Fail(token, "a field type");
    const std::u16string name = Upper(token.text);
    const std::string type = sys::ToUtf8(name);
    const SqlPosition position = token.position;
    Next();
    using T = pdx::FieldType;
    auto simple = [&](T t, int size) {
      if (IsSymbol(u"(")) Fail(Peek(), "a field definition to end after " + type);
      return pdx::Field{"", t, size};
    };
    if (name == u"CHAR" || name == u"VARCHAR") {
      Symbol(u"(");
      const int width = TypeArgument(type, "the width", 1, 255);
      Symbol(u")");
      return {"", T::kAlpha, width};
    }
    if (name == u"DATE") return simple(T::kDate, 4);
    if (name == u"MONEY") return simple(T::kMoney, 8);
    if (name == u"SMALLINT") return simple(T::kShort, 2);
    if (name == u"INTEGER" || name == u"INT") return simple(T::kLong, 4);
    if (name == u"FLOAT") return simple(T::kNumber, 8);
    if (name == u"NUMERIC") {
      // Precision and scale are accepted for compatibility; a Number field is a double.
      if (IsSymbol(u"(")) {
        Next();
        TypeArgument(type, "the precision", 1, 32);
        if (IsSymbol(u",")) {
          Next();
          TypeArgument(type, "the scale", 0, 32);
        }
        Symbol(u")");
      }
      return {"", T::kNumber, 8};
    }
    if (name == u"DECIMAL") {
      Symbol(u"(");
      const int precision = TypeArgument(type, "the precision", 1, 32);
      int scale = 0;
      if (IsSymbol(u",")) {
        Next();
        scale = TypeArgument(type, "the scale", 0, precision);
      }
      Symbol(u")");
      return {"", T::kBcd, scale};
    }
    if (name == u"BOOLEAN") return simple(T::kLogical, 1);
    if (name == u"TIME") return simple(T::kTime, 4);
    if (name == u"TIMESTAMP") return simple(T::kTimestamp, 8);
    if (name == u"AUTOINC") return simple(T::kAutoinc, 4);
    if (name == u"BYTES") {
      Symbol(u"(");
      const int width = TypeArgument(type, "the width", 1, 255);
      Symbol(u")");
      return {"", T::kBytes, width};
    }
    if (name == u"BLOB") {
      Symbol(u"(");
      const int leader = TypeArgument(type, "the size in the record", 0, 240);
      Symbol(u",");
      const int subtype = TypeArgument(type, "the subtype", 1, 5);
      Symbol(u")");
      static constexpr T kSubtypes[] = {T::kMemo, T::kBlob, T::kFmtMemo, T::kOle, T::kGraphic};
      return {"", kSubtypes[subtype - 1], leader + 10};
    }
    throw SqlError(position.line, position.column,
                   "unknown field type " + type +
                       " (known: CHAR(n), DATE, MONEY, SMALLINT, INTEGER, FLOAT, NUMERIC, "
                       "DECIMAL(p,s), BOOLEAN, TIME, TIMESTAMP, AUTOINC, BYTES(n), BLOB(n,s))");
  }

  std::vector<SqlToken> tokens_;
  std::u16string table_;        // the statement's table, as written
  std::u16string correlation_;  // FROM "T" C: C
  std::size_t at_ = 0;
};

}  // namespace

SqlStatement ParseSql(std::u16string_view statement) {
  return Parser(statement).Run();
}

}  // namespace db
