#pragma once

#include <string_view>

#include "db/sql_statement.h"

namespace db {

// Reads one statement of the local SQL:
//   SELECT * FROM "T" [WHERE f = "v"]
//   ALTER TABLE "T" ADD f TYPE
//   INSERT INTO "T" (f, g, ...) VALUES ("a", "b", ...)
//   DELETE FROM "T" WHERE f = "v"
//   CREATE TABLE "T" (f TYPE, g TYPE, ..., PRIMARY KEY (f, ...))
// Keywords are read without regard to letter case; a ";" may end the statement. A field name is
// a bare word (letters A-Z, digits, _) or, when it holds spaces, symbols or other letters, text in
// quotes ("Store #" or 'Store #'). In a condition a quoted name must be qualified, as in the
// engine's local SQL: by the table (T.f, "T.DB"."f") or by a correlation name given after the
// table (SELECT * FROM "T.DB" C WHERE C."Store #" = 7); in lists of fields it may stand alone.
// TYPE is one of
// CHAR(n) (1-255), DATE, MONEY, SMALLINT, INTEGER, FLOAT, NUMERIC, DECIMAL(p,s) (BCD), BOOLEAN,
// TIME, TIMESTAMP, AUTOINC, BYTES(n) (1-255) and BLOB(n,s) (n leader bytes 0-240; s: 1 memo,
// 2 binary, 3 formatted memo, 4 OLE, 5 graphic).
// Throws db::SqlError naming the line, the column and what was expected.
SqlStatement ParseSql(std::u16string_view statement);

}  // namespace db
